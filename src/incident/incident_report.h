// Incident reports: one JSON file per give-up of a local-tier child (the database "db" or the
// "sidecar"), kept in the incident folder (incident_files.h) together with a marker once the
// hosted site has recorded the report as sent. The program writes, appends to, reads, lists and
// marks reports; it never sends or deletes one.
//
// Storage only: every value handed in is written as it comes. The secret filter is the caller's
// (local/incident_capture.h): it takes the three log tails with log_tail, in the order bridge
// log, sidecar log, PostgreSQL server log, and passes the free texts through the filter first.
//
// Every report and marker is written through publish_file, so a reader never meets a cut-off
// file that this program wrote, and a save never takes the place of a report that appeared
// after its id was chosen.
//
// Threads: no lock guards the folder. The give-up flow runs at most one save or append at a
// time; reads, marks and listings may run on any thread beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel {

// The clock of the reports: seconds since the Unix epoch, negative before it. Tests pass their
// own clock in its place.
using UnixClock = std::function<std::int64_t()>;

// The system clock, in whole seconds (rounded down).
std::int64_t system_unix_seconds();

inline constexpr std::size_t INCIDENT_LIST_LIMIT = 20;

// The redacted tails of the three logs, each oldest line first.
struct IncidentLogTails {
    std::vector<std::string> bridge;
    std::vector<std::string> sidecar;
    std::vector<std::string> pg;  // empty without a per-user data folder
};

struct SavedIncident {
    std::string id;
    std::filesystem::path path;
};

// Writes a new report and logs "incident: report written to {path}". The id is the basic stamp
// of the clock's second, with "-1", "-2", ... added when reports of that second exist already.
std::expected<SavedIncident, std::string> save_incident(std::string_view component, std::string_view reason,
                                                        const std::optional<std::string>& last_exit,
                                                        std::uint32_t restarts, const nlohmann::json& health,
                                                        const std::optional<std::string>& sidecar_version,
                                                        const IncidentLogTails& logs,
                                                        const UnixClock& clock = system_unix_seconds);

// Adds one entry {at, component, lastExit, reason, restarts} to the report's `followUps` (a new
// one-element array when it holds none or something else) and rewrites the report.
std::expected<void, std::string> append_incident_followup(std::string_view id, std::string_view component,
                                                          std::string_view reason,
                                                          const std::optional<std::string>& last_exit,
                                                          std::uint32_t restarts,
                                                          const UnixClock& clock = system_unix_seconds);

// The report object with `path`, `sent` and `sentInfo` set. A file that holds JSON other than an
// object or null is refused as not a report.
std::expected<nlohmann::json, std::string> read_incident(std::string_view id);

// Writes the marker {remoteId, sentAt} (a number as remote id is kept as its JSON text) and
// returns the report's read form. Refuses a remote id that is neither a number nor non-empty
// text, and a report that does not exist, before writing anything.
std::expected<nlohmann::json, std::string> mark_incident_sent(std::string_view id, const nlohmann::json& remote_id,
                                                              const UnixClock& clock = system_unix_seconds);

// The summaries {component, createdAt, id, path, reason, sent} of the 20 greatest ids, newest
// first; a report that cannot be read is left out (and still counts among the 20). Never fails.
nlohmann::json list_incidents();

}  // namespace vantrel
