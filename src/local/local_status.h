// The local tier's status object LocalStatus, built fresh on every call: the sidecar's and the
// database's supervision records, the list of incident reports, and the verdict on the local data
// path (the database answers queries, and the sidecar answers on 127.0.0.1:8752, runs on
// Postgres and reaches its database) as a word, a sentence and a fault code.
//
// Thread-safety: stateless; several calls may run at once. It blocks on the network (the
// database probe, the sidecar's port and its health request), so it runs on the blocking pool or
// a thread of its own, never on the window's event loop or an async worker.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel {

// The limit of the sidecar's health request (GET SIDECAR_HEALTH_PATH, program/backend_contract.h).
inline constexpr std::chrono::seconds SIDECAR_HEALTH_TIMEOUT{3};

struct LocalDbVerdict {
    std::string word;     // "ok", "starting" or "down"
    std::string message;  // empty exactly when "ok"
    std::string fault;    // "none", "database", "backend", "backend-db-unreachable" or "unknown"

    bool operator==(const LocalDbVerdict&) const = default;
};

// The verdict from the database record ("status", "reason" and "detail" are read), the sidecar's
// health answer (its JSON reply, or the error text of the request) and the sidecar record's
// status word.
LocalDbVerdict local_db_verdict(const nlohmann::json& db_record,
                                const std::expected<nlohmann::json, std::string>& health,
                                const std::string& sidecar_status);

// Where the parts of the status come from; the program's own are those of local_status_sources().
struct LocalStatusSources {
    std::function<nlohmann::json()> sidecar_record;  // the sidecar's SupervisionRecord
    std::function<nlohmann::json()> db_record;       // the database's, with "detail"
    std::function<std::expected<nlohmann::json, std::string>()> sidecar_health;
    std::function<nlohmann::json()> incidents;       // an array of incident summaries
};

// {"db", "incidents", "localDb", "localDbFault", "localDbMsg", "sidecar"}; never fails.
nlohmann::json build_local_status(const LocalStatusSources& sources);

// The program's own sources: the sidecar's and the database's supervision (the database probed
// on its port), the sidecar's health (GET 127.0.0.1:8752/api/health within 3 s) and the incident
// reports. `lifecycle_busy`: a bring-up or restart of the local tier is on its way (the
// lifecycle, which knows, tells), so that a child not up yet is "starting" rather than "down".
LocalStatusSources local_status_sources(bool lifecycle_busy);

// build_local_status with the program's own sources.
nlohmann::json build_local_status(bool lifecycle_busy);

}  // namespace vantrel
