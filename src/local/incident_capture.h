// What the local tier puts into an incident report when its supervision gives up on a child:
// the tails of the bridge log, the sidecar log and the PostgreSQL server log, taken with
// log_tail in that order, and the free texts (reason, last exit, every text of the status
// snapshot) through the secret filter, since a report may be sent to the hosted service. The
// give-up flow calls these instead of the storage functions of incident/incident_report.h.
// Same threads as those: the give-up flow runs one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "incident/incident_report.h"

namespace vantrel {

// `pg_log` is the PostgreSQL server log (absent without a per-user data folder: no lines).
std::expected<SavedIncident, std::string> save_redacted_incident(
    std::string_view component, std::string_view reason, const std::optional<std::string>& last_exit,
    std::uint32_t restarts, nlohmann::json health, const std::optional<std::string>& sidecar_version,
    const std::optional<std::filesystem::path>& pg_log, const UnixClock& clock = system_unix_seconds);

std::expected<void, std::string> append_redacted_followup(std::string_view id, std::string_view component,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& last_exit,
                                                          std::uint32_t restarts,
                                                          const UnixClock& clock = system_unix_seconds);

}  // namespace vantrel
