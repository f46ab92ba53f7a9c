/*
 * Gathers the log tails and puts every free text through the secret filter before handing them to
 * incident storage. For a new report it reads the bridge and sidecar logs and any PostgreSQL log
 * path given, filters the health snapshot, then calls save_incident. A follow-up filters its
 * reason and last exit, then calls append_incident_followup.
 */
#include "local/incident_capture.h"

#include "local/log_tail.h"
#include "local/redaction.h"
#include "log/bridge_log.h"

namespace vantrel {

namespace {

// An absent last exit stays absent rather than becoming a filtered text.
std::optional<std::string> redact_optional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return redact_secret_text(*text);
}

}  // namespace

std::expected<SavedIncident, std::string> save_redacted_incident(
    std::string_view component, std::string_view reason, const std::optional<std::string>& last_exit,
    std::uint32_t restarts, nlohmann::json health, const std::optional<std::string>& sidecar_version,
    const std::optional<std::filesystem::path>& pg_log, const UnixClock& clock) {
    IncidentLogTails logs;
    // Read where their lines go and as they are written: never another file through a log's name.
    for (auto [log, tail] : {std::pair{LogName::Bridge, &logs.bridge}, std::pair{LogName::Sidecar, &logs.sidecar}}) {
        auto reading = open_log_for_reading(log);
        // A log that cannot be opened leaves its tail empty, and the save still goes ahead.
        if (reading.file) *tail = log_tail(*reading.file);
    }
    if (pg_log) logs.pg = log_tail(*pg_log);
    // health is taken by value, so filtering it in place leaves the caller's snapshot as it was.
    redact_secret_texts(health);
    return save_incident(component, redact_secret_text(reason), redact_optional(last_exit), restarts, health,
                         sidecar_version, logs, clock);
}

std::expected<void, std::string> append_redacted_followup(std::string_view id, std::string_view component,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& last_exit,
                                                          std::uint32_t restarts, const UnixClock& clock) {
    return append_incident_followup(id, component, redact_secret_text(reason), redact_optional(last_exit),
                                    restarts, clock);
}

}  // namespace vantrel
