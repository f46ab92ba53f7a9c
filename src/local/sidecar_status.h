// What the bridge and the window report about the local backend process (the sidecar): its
// SupervisionRecord, from the sidecar's supervision (sidecar_supervision.h), with the port check
// on SIDECAR_PORT (program/backend_contract.h). Safe on any thread; blocks up to 750 ms for the
// port check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "program/backend_contract.h"

namespace vantrel {

inline constexpr std::chrono::milliseconds SIDECAR_PORT_PROBE{750};

// {"gaveUp","lastExit","log","pid","port","reason","restarts","status","supervised"}: "status" is
// "ok" when 127.0.0.1:8752 accepts a connection within 750 ms, "starting" while a watched sidecar
// or a bring-up of the local tier is on its way, else "down". Never fails.
nlohmann::json sidecar_status_record();

// What status_record reports, as values.
struct SidecarStatus {
    bool gave_up = false;
    std::optional<std::string> last_exit;
    std::string log;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> reason;
    std::uint32_t restarts = 0;
    std::string_view status;  // "ok", "starting" or "down"
    bool supervised = false;
};

// The record's facts with the port check's outcome given by the caller, who may have made it
// without blocking (the bridge's /health does, on its event loop). Never blocks.
SidecarStatus sidecar_status(bool port_open);

// The blocking port check of the record (up to 750 ms).
bool sidecar_port_open();

}  // namespace vantrel
