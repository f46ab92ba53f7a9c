/*
 * Builds the replies of the health and status commands. bridge_health runs four blocking checks in
 * turn: a GET of the hosted health URL, a probe and fetch of the key set, a write-read-remove
 * round trip in the data folder, and the caller's local status. It then reads the sidecar and
 * local database fields out of the local status by name and packs everything into one JSON object.
 * The other three replies run their tier call through run_job and turn any job failure into a JSON
 * description rather than an error.
 */
#include "main/health_commands.h"

#include <mutex>

#include "auth/jwks.h"
#include "log/bridge_log.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/http_client.h"
#include "program/backend_contract.h"
#include "program/hosted_service.h"
#include "program/job.h"

namespace vantrel {

// Transport failures become "down" with "unreachable: …". For example, 503 gives "restarting" with
// "server restarting (HTTP 503)", while 404 gives "down" with "HTTP 404".
HealthReading probe_backend_health(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = HEALTH_PROBE_TIMEOUT;
    auto response = http_send(request);
    if (!response) return {"down", "unreachable: " + response.error()};
    long code = response->status;
    if (code >= 200 && code <= 299) return {"ok", ""};
    if (code == 502 || code == 503 || code == 504) return {"restarting", "server restarting (HTTP " + std::to_string(code) + ")"};
    return {"down", "HTTP " + std::to_string(code)};
}

LocalStoreOutcome bridge_health_probe(const std::expected<std::filesystem::path, std::string>& data_dir) {
    // A function-local static shared by every caller. The lock is held through the removal, so one
    // check cannot delete the file while another is reading it back.
    static std::mutex one_check_at_a_time;
    std::lock_guard turn(one_check_at_a_time);
    if (!data_dir) return {false, "no data dir: " + data_dir.error()};
    FileSystem& files = system_file_system();
    if (auto made = files.create_folders(*data_dir); !made)
        return {false, "create dir failed: " + file_error_text(made.error())};
    auto probe = *data_dir / HEALTH_PROBE_FILE;
    if (auto written = files.write_file(probe, "ok", false); !written)
        return {false, "write failed: " + file_error_text(written.error())};
    // The read uses the same FileSystem, and any content other than exactly "ok" fails the check.
    auto read = read_whole_file(probe, files);
    if (!read) return {false, "read failed: " + file_error_text(read.error())};
    if (*read != "ok") return {false, "readback mismatch"};
    (void)files.remove_file(probe);  // a probe file left behind is overwritten by the next check
    return {true, ""};
}

HealthTargets health_targets_from_environment() {
    HealthTargets targets;
    // A set variable wins even when empty; a value env_text does not return falls back to the
    // hosted URL.
    targets.health_url = env_text("QV_BACKEND_HEALTH_URL").value_or(std::string(HOSTED_HEALTH_URL));
    targets.jwks_url = env_text("BRIDGE_JWKS_URL").value_or(std::string(HOSTED_JWKS_URL));
    return targets;
}

namespace {

// The probe runs first, and any reading other than "ok" returns as is without a fetch. That is why
// a 503 key set costs one request and a successful probe costs two.
HealthReading key_set_fetch(const std::string& url) {
    auto reading = probe_backend_health(url);
    if (reading.status != "ok") return reading;
    auto keys = fetch_jwks(url);
    if (!keys) return {"down", keys.error()};
    if (keys->empty()) return {"down", "jwks has no keys"};
    return {"ok", ""};
}

// A key set that cannot be fetched is no fault of token checks while the bridge holds keys: it
// loaded them at its start and verifies with them whatever the key set's address answers now.
HealthReading key_set_reading(const std::string& url, std::size_t verifying_keys) {
    auto reading = key_set_fetch(url);
    // Only "down" is softened, and only when keys are held; "restarting" passes through unchanged.
    // Example: 404 with 2 keys gives "kept" with "the key set could not be fetched (HTTP 404); the
    // 2 keys loaded at start still verify tokens".
    if (reading.status != "down" || verifying_keys == 0) return reading;
    const std::string kept = verifying_keys == 1
                                 ? std::string("the key loaded at start still verifies tokens")
                                 : "the " + std::to_string(verifying_keys) + " keys loaded at start still verify tokens";
    return {"kept", "the key set could not be fetched (" + reading.message + "); " + kept};
}

// Returns a pointer into the object only when the key exists and holds a string. Non-objects,
// missing keys and other types give nullptr, so callers keep their defaults.
const nlohmann::json* text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

nlohmann::json bridge_health(const HealthTargets& targets,
                             const std::expected<std::filesystem::path, std::string>& data_dir,
                             const std::function<nlohmann::json()>& local_status, const std::string& port_problem,
                             std::size_t verifying_keys) {
    // The checks run one after another on the calling thread; their timeouts add up.
    HealthReading server = probe_backend_health(targets.health_url);
    HealthReading vantrel = key_set_reading(targets.jwks_url, verifying_keys);
    LocalStoreOutcome store = bridge_health_probe(data_dir);
    nlohmann::json local = local_status();

    nlohmann::json detail = nullptr;
    // Defaults used when the local status has no "sidecar" member or it lacks these strings.
    std::string sidecar = "down";
    std::string sidecar_log = "the sidecar log";
    if (local.is_object() && local.contains("sidecar")) {
        // Copies whatever "sidecar" holds, even a non-object. text_member then finds nothing in
        // it, so the defaults stand while the detail is still reported.
        detail = local["sidecar"];
        if (auto* status = text_member(detail, "status")) sidecar = status->get<std::string>();
        if (auto* log = text_member(detail, "log")) sidecar_log = log->get<std::string>();
    }
    const std::string port = std::to_string(SIDECAR_PORT);
    std::string sidecar_msg;
    // "ok" leaves the message empty and "starting" says so; any other status, such as "down",
    // points at the log.
    if (sidecar == "starting") sidecar_msg = "backend starting on 127.0.0.1:" + port;
    else if (sidecar != "ok") sidecar_msg = "no backend on 127.0.0.1:" + port + " — app data cannot load. See " + sidecar_log;
    auto* local_db = text_member(local, "localDb");
    auto* local_db_msg = text_member(local, "localDbMsg");

    // allOk needs server and vantrel to be exactly "ok" and the store to pass. "kept", the sidecar
    // and the local database do not count toward it.
    return nlohmann::json{
        {"server", server.status},
        {"serverMsg", server.message},
        {"vantrel", vantrel.status},
        {"vantrelMsg", vantrel.message},
        {"localStore", store.passed ? "ok" : "down"},
        {"localStoreMsg", store.message},
        {"sidecar", sidecar},
        {"sidecarMsg", sidecar_msg},
        {"sidecarDetail", detail},
        {"localDb", local_db ? local_db->get<std::string>() : std::string("down")},
        {"localDbMsg", local_db_msg ? local_db_msg->get<std::string>() : std::string()},
        {"local", local},
        {"allOk", server.status == "ok" && vantrel.status == "ok" && store.passed},
        {"bridgeMsg", port_problem},
        {"version", VANTREL_VERSION},
    };
}

nlohmann::json local_status_reply(const LocalTier& tier) {
    // Two layers: the tier's own error becomes {"error"} inside the job, and a failed job, such as
    // one that threw, becomes {"error"} outside it.
    auto status = run_job([&] {
        auto built = tier.build_local_status();
        return built ? *built : nlohmann::json{{"error", built.error()}};
    });
    return status ? *status : nlohmann::json{{"error", status.error()}};
}

nlohmann::json mcp_status_reply(const LocalTier& tier, bool probe) {
    // The probe variant appends MCP_STATUS_PROBE_QUERY to the status path.
    const std::string path = std::string(MCP_STATUS_PATH) + (probe ? std::string(MCP_STATUS_PROBE_QUERY) : "");
    auto failed = [](const std::string& why) {
        return nlohmann::json{{"ok", false}, {"reason", "the local backend did not answer: " + why}};
    };
    auto reply = run_job([&] {
        auto value = tier.http_get_json(SIDECAR_PORT, path, MCP_STATUS_TIMEOUT);
        // A tier error and a failed job both produce the same "did not answer" reply.
        return value ? *value : failed(value.error());
    });
    return reply ? *reply : failed(reply.error());
}

nlohmann::json restart_local_reply(const LocalTier& tier, const std::string& target) {
    // restart_job's own reply is passed through unchanged; only a failed job is turned into
    // ok:false.
    auto reply = run_job([&] { return tier.restart_job(target); });
    return reply ? *reply : nlohmann::json{{"ok", false}, {"error", reply.error()}};
}

}  // namespace vantrel
