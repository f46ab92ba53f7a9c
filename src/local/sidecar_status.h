// What the bridge reports about the local backend process (the sidecar). Until the local tier's
// supervision exists in this program no sidecar process is known here, so only the port probe
// varies. Safe on any thread; blocks up to 750 ms for the probe.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vantrel {

inline constexpr std::uint16_t SIDECAR_PORT = 8752;

// {"status","port","pid","restarts","supervised","gaveUp","lastExit","reason","log"}; "status"
// is "ok" when 127.0.0.1:8752 accepts a connection within 750 ms. Never fails.
nlohmann::json sidecar_status_record();

}  // namespace vantrel
