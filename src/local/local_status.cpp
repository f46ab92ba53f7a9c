/*
 * Assembles the local status JSON from a LocalStatusSources, calling the sidecar record, database
 * record, sidecar health and incident sources in that order. local_db_verdict reduces these to one
 * verdict through ordered checks: the database record's status first, then whether the health
 * request succeeded, then the reply's content in verdict_on_backend. The first check that fails
 * sets the word, message and fault. Both records are cut down to fixed key lists, so the output's
 * shape does not depend on what the records hold. Values of the wrong JSON type count as absent,
 * so a malformed reply lands in a "down" branch instead of throwing.
 */
#include "local/local_status.h"

#include <array>
#include <string_view>

#include "incident/incident_report.h"
#include "local/http_get_json.h"
#include "local/sidecar_supervision.h"
#include "pg/db_supervision.h"
#include "program/backend_contract.h"

namespace vantrel {

namespace {

// Keys copied into "sidecar"; any other member of the record, such as "supervised", is dropped.
constexpr std::array<std::string_view, 8> SIDECAR_KEYS = {"status", "pid",    "port",     "restarts",
                                                          "gaveUp", "lastExit", "reason", "log"};
// The sidecar's keys without "log"; the record's "detail" is read for the verdict but never
// copied.
constexpr std::array<std::string_view, 7> DB_KEYS = {"status", "pid", "port", "restarts", "gaveUp", "lastExit", "reason"};

// Every listed key appears in the result: the record's value, or null when the record lacks it or
// is not an object, so a sidecar record without "log" yields "log": null.
template <std::size_t N>
nlohmann::json copy_keys(const nlohmann::json& record, const std::array<std::string_view, N>& keys) {
    nlohmann::json out = nlohmann::json::object();
    for (auto key : keys) {
        const std::string name(key);
        // is_object and contains are checked first because nlohmann::json's const operator[] does
        // not allow a missing key or a non-object.
        out[name] = record.is_object() && record.contains(name) ? record[name] : nlohmann::json(nullptr);
    }
    return out;
}

// A member of the given kind, or nothing: a value of another JSON type counts as absent.
const nlohmann::json* member(const nlohmann::json& object, const char* key, nlohmann::json::value_t type) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

// Gives nullopt for null, numbers or any other non-string, as well as for a missing key.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto* value = member(object, key, nlohmann::json::value_t::string);
    if (!value) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* key) {
    auto* value = member(object, key, nlohmann::json::value_t::boolean);
    if (!value) return std::nullopt;
    return value->get<bool>();
}

LocalDbVerdict verdict_on_backend(const nlohmann::json& health) {
    auto db = text_member(health, "db");
    bool url_set = bool_member(health, "db_url_set").value_or(false);
    // An absent "db" compares unequal to "postgres", so {"db_url_set":"true"} fails here with
    // db=unknown and db_url_set=false.
    if (db != "postgres" || !url_set)
        return {"down",
                "the local BACKEND is running but NOT on Postgres (db=" + db.value_or("unknown") +
                    ", db_url_set=" + (url_set ? "true" : "false") +
                    ") — it would serve different data than the rest of Vantrel",
                "backend"};
    const auto* live = member(health, "db_live", nlohmann::json::value_t::object);
    // A missing or non-object db_live and a non-boolean "ok" all leave nullopt, giving fault
    // "unknown".
    auto live_ok = live ? bool_member(*live, "ok") : std::nullopt;
    if (!live_ok)
        return {"down", "the local backend did not report db_live, so whether it can reach the database is unknown",
                "unknown"};
    if (!*live_ok)
        return {"down",
                "the local backend is up but CANNOT REACH the database, which itself answers queries: " +
                    text_member(*live, "error").value_or("no error given"),
                "backend-db-unreachable"};
    return {"ok", "", "none"};
}

}  // namespace

LocalDbVerdict local_db_verdict(const nlohmann::json& db_record,
                                const std::expected<nlohmann::json, std::string>& health,
                                const std::string& sidecar_status) {
    // A missing or non-string status counts as "down".
    const auto db_status = text_member(db_record, "status").value_or("down");
    // Returns before the health answer is looked at.
    if (db_status == "starting") return {"starting", "the local database is starting", "none"};
    if (db_status != "ok") {
        // A null or absent reason falls back to the probe's detail.
        auto why = text_member(db_record, "reason");
        if (!why) why = text_member(db_record, "detail");
        return {"down", "the local DATABASE is down: " + why.value_or("it is not running"), "database"};
    }
    if (!health) {
        // A failed request is excused only while the sidecar record itself says "starting".
        if (sidecar_status == "starting") return {"starting", "the local backend is still starting", "none"};
        return {"down", "the local BACKEND is not answering: " + health.error(), "backend"};
    }
    return verdict_on_backend(*health);
}

nlohmann::json build_local_status(const LocalStatusSources& sources) {
    const nlohmann::json sidecar = sources.sidecar_record();
    const nlohmann::json db = sources.db_record();
    // Asked on every call, whatever the database's state, so the answer reflects this moment.
    const auto health = sources.sidecar_health();
    // A sidecar record with no status word passes "down", so a failed health request is then a
    // backend fault.
    const auto verdict = local_db_verdict(db, health, text_member(sidecar, "status").value_or("down"));
    nlohmann::json incidents = sources.incidents();
    // Keeps "incidents" an array whatever the source returns.
    if (!incidents.is_array()) incidents = nlohmann::json::array();
    return nlohmann::json{
        {"db", copy_keys(db, DB_KEYS)},
        {"incidents", std::move(incidents)},
        {"localDb", verdict.word},
        {"localDbFault", verdict.fault},
        {"localDbMsg", verdict.message},
        {"sidecar", copy_keys(sidecar, SIDECAR_KEYS)},
    };
}

LocalStatusSources local_status_sources(bool lifecycle_busy) {
    // Each lambda keeps its own copy of lifecycle_busy; no source runs until build_local_status
    // calls it.
    return LocalStatusSources{
        [lifecycle_busy] { return sidecar_status_record(lifecycle_busy); },
        [lifecycle_busy] { return db_supervision().status_record(lifecycle_busy); },
        [] { return http_get_json(SIDECAR_PORT, SIDECAR_HEALTH_PATH, SIDECAR_HEALTH_TIMEOUT); },
        list_incidents,
    };
}

nlohmann::json build_local_status(bool lifecycle_busy) {
    return build_local_status(local_status_sources(lifecycle_busy));
}

}  // namespace vantrel
