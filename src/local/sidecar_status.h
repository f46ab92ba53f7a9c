// What the bridge and the window report about the local backend process (the sidecar): its fixed
// port and its SupervisionRecord, from the sidecar's supervision (sidecar_supervision.h). Safe on
// any thread; blocks up to 750 ms for the port check.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace vantrel {

inline constexpr std::uint16_t SIDECAR_PORT = 8752;

// {"gaveUp","lastExit","log","pid","port","reason","restarts","status","supervised"}: "status" is
// "ok" when 127.0.0.1:8752 accepts a connection within 750 ms, "starting" while a watched sidecar
// or a bring-up of the local tier is on its way, else "down". Never fails.
nlohmann::json sidecar_status_record();

}  // namespace vantrel
