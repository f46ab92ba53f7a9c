/*
 * Tests the health commands against Hosted, a loopback HTTP server that answers /api/health, and
 * every other path, with a status and body the test sets. A per-test data folder backs the local
 * store check. The cases cover the status-code mapping, a full bridge_health reply, key set
 * outcomes with and without held keys, reading the local status by name, local store failures, the
 * environment rules, and a failing job inside local_status_reply.
 */
#include "main/health_commands.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_files.h"
#include "testing/test_http_server.h"
#include "testing/test_tokens.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::LoopbackHttpServer;
using testing_support::TestKeyPair;
using ::testing::StartsWith;

// A stand-in of the hosted service: /api/health and /jwks answer what the test sets.
struct Hosted {
    std::string health = "200 OK";
    std::string jwks_status = "200 OK";
    std::string jwks_body;
    // Every request other than the health GET is answered as the key set, so both the probe and
    // the fetch of /jwks get jwks_status and jwks_body.
    LoopbackHttpServer server{[this](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("GET /api/health ")) return LoopbackHttpServer::response(health, "{}");
        return LoopbackHttpServer::response(jwks_status, jwks_body);
    }};

    Hosted() {
        // A fresh key pair per Hosted, so the default body holds one key with valid P-256
        // coordinates.
        TestKeyPair key;
        jwks_body = R"({"keys":[{"kty":"EC","crv":"P-256","x":")" + key.x_b64() + R"(","y":")" + key.y_b64() + R"("}]})";
    }
    HealthTargets targets() const { return {server.url("/api/health"), server.url("/jwks")}; }
    // Counts GETs of /jwks: one means the probe stopped the check, two means a probe and then a
    // fetch.
    int jwks_requests() const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.starts_with("GET /jwks ");
        return n;
    }
};

struct DataDir {
    fs::path path = testing::per_test_path("health-data");
    // Removed on both construction and destruction, so the check has to create the folder itself
    // and leaves nothing behind.
    DataDir() { fs::remove_all(path); }
    ~DataDir() { fs::remove_all(path); }
};

// A local status that holds only an error, so every sidecar and localDb field falls back to its
// default.
nlohmann::json no_local() { return nlohmann::json{{"error", "local tier not available"}}; }

TEST(ProbeBackendHealth, StatusCodes) {
    struct Case {
        const char* status;
        HealthReading expected;
    } cases[] = {
        {"200 OK", {"ok", ""}},
        {"204 No Content", {"ok", ""}},
        {"503 Service Unavailable", {"restarting", "server restarting (HTTP 503)"}},
        {"502 Bad Gateway", {"restarting", "server restarting (HTTP 502)"}},
        {"504 Gateway Timeout", {"restarting", "server restarting (HTTP 504)"}},
        {"500 Internal Server Error", {"down", "HTTP 500"}},
        {"404 Not Found", {"down", "HTTP 404"}},
    };
    for (const auto& c : cases) {
        LoopbackHttpServer server([&](const std::string&) { return LoopbackHttpServer::response(c.status, ""); });
        auto reading = probe_backend_health(server.url("/api/health"));
        EXPECT_EQ(reading.status, c.expected.status) << c.status;
        EXPECT_EQ(reading.message, c.expected.message) << c.status;
    }
    // An empty URL and an address with no listener both fail before any status arrives.
    for (const char* url : {"", "http://127.0.0.1:1/api/health"}) {
        auto reading = probe_backend_health(url);
        EXPECT_EQ(reading.status, "down");
        EXPECT_THAT(reading.message, StartsWith("unreachable: ")) << url;
    }
}

TEST(BridgeHealth, AllHostedChecksPassWhileTheLocalDatabaseIsDown) {
    Hosted hosted;
    DataDir data;
    auto reply = bridge_health(hosted.targets(), data.path, no_local, "", 1);
    // allOk is true even though the sidecar and local database are down, because only the server,
    // key set and local store decide it.
    EXPECT_EQ(reply, (nlohmann::json{
                         {"server", "ok"}, {"serverMsg", ""}, {"vantrel", "ok"}, {"vantrelMsg", ""},
                         {"localStore", "ok"}, {"localStoreMsg", ""}, {"sidecar", "down"},
                         {"sidecarMsg", "no backend on 127.0.0.1:8752 — app data cannot load. See the sidecar log"},
                         {"sidecarDetail", nullptr}, {"localDb", "down"}, {"localDbMsg", ""}, {"local", no_local()},
                         {"allOk", true}, {"bridgeMsg", ""}, {"version", VANTREL_VERSION}}));
    EXPECT_FALSE(fs::exists(data.path / ".bridge-health-probe")) << "the probe file is removed after a pass";
    EXPECT_EQ(hosted.jwks_requests(), 2) << "probe, then fetch";
}

TEST(BridgeHealth, KeySetCheck) {
    struct Case {
        const char* status;
        std::string body;
        std::size_t verifying_keys;
        const char* word;
        std::string message_start;
        int requests;
    } cases[] = {
        {"503 Service Unavailable", "", 0, "restarting", "server restarting (HTTP 503)", 1},
        {"503 Service Unavailable", "", 1, "restarting", "server restarting (HTTP 503)", 1},
        {"200 OK", R"({"keys":[]})", 0, "down", "jwks has no keys", 2},
        {"200 OK", R"({"keys":[{"x":"@@","y":"@@"}]})", 0, "down", "jwks has no keys", 2},
        {"200 OK", "<html>", 0, "down", "jwks parse failed: ", 2},
        // The bridge verifies with what it loaded at its start, whatever the key set's address
        // answers now.
        {"200 OK", R"({"keys":[]})", 1, "kept",
         "the key set could not be fetched (jwks has no keys); the key loaded at start still verifies tokens", 2},
        {"404 Not Found", "", 2, "kept",
         "the key set could not be fetched (HTTP 404); the 2 keys loaded at start still verify tokens", 1},
    };
    // The cases cover these paths. 503 stops at the probe, so the reply stays "restarting" even
    // with keys and costs one request. An empty list, or keys the fetch drops, reads "jwks has no
    // keys", which turns into "kept" only when keys are held. A non-JSON body fails parsing.
    for (const auto& c : cases) {
        Hosted hosted;
        DataDir data;
        hosted.jwks_status = c.status;
        hosted.jwks_body = c.body;
        auto reply = bridge_health(hosted.targets(), data.path, no_local, "", c.verifying_keys);
        EXPECT_EQ(reply["vantrel"], c.word) << c.status << " " << c.body;
        EXPECT_THAT(reply["vantrelMsg"].get<std::string>(), StartsWith(c.message_start));
        // allOk stays false in every case, "kept" included.
        EXPECT_EQ(reply["allOk"], false);
        EXPECT_EQ(hosted.jwks_requests(), c.requests);
    }
}

TEST(BridgeHealth, AStoppedKeySetServerWhileTheBridgeHoldsItsKeys) {
    DataDir data;
    // Both URLs point at an address the test expects nothing to listen on.
    HealthTargets stopped{"http://127.0.0.1:1/api/health", "http://127.0.0.1:1/api/auth/bridge/jwks"};
    // The server reads "down" while the key set reads "kept": the same connection failure is
    // softened only on the key set side.
    auto reply = bridge_health(stopped, data.path, no_local, "", 1);
    EXPECT_EQ(reply["server"], "down");
    EXPECT_EQ(reply["vantrel"], "kept");
    const auto message = reply["vantrelMsg"].get<std::string>();
    EXPECT_THAT(message, StartsWith("the key set could not be fetched (unreachable: "));
    EXPECT_THAT(message, ::testing::EndsWith("); the key loaded at start still verifies tokens"));
    // Without keys nothing verifies tokens: the failure stands as it is.
    auto without = bridge_health(stopped, data.path, no_local, "", 0);
    // With no keys held, the probe's "unreachable" reading is returned unchanged.
    EXPECT_EQ(without["vantrel"], "down");
    EXPECT_THAT(without["vantrelMsg"].get<std::string>(), StartsWith("unreachable: "));
}

TEST(BridgeHealth, LocalStatusIsReadByName) {
    Hosted hosted;
    DataDir data;
    struct Case {
        nlohmann::json local;
        const char* sidecar;
        std::string sidecar_msg;
        const char* local_db;
        const char* local_db_msg;
    } cases[] = {
        {{{"sidecar", {{"status", "starting"}}}, {"localDb", "starting"}, {"localDbMsg", "warming up"}},
         "starting", "backend starting on 127.0.0.1:8752", "starting", "warming up"},
        {{{"sidecar", {{"status", "down"}, {"log", "/tmp/s.log"}}}, {"localDb", "ok"}, {"localDbMsg", ""}},
         "down", "no backend on 127.0.0.1:8752 — app data cannot load. See /tmp/s.log", "ok", ""},
        {{{"sidecar", {{"status", "ok"}, {"log", ""}}}, {"localDb", 5}}, "ok", "", "down", ""},
        {{{"sidecar", "weird"}}, "down", "no backend on 127.0.0.1:8752 — app data cannot load. See the sidecar log",
         "down", ""},
    };
    // The cases read as follows. "starting" gets its own message. "down" names the given log. "ok"
    // leaves the message empty, and a non-string localDb (5) reads "down". A non-object sidecar
    // ("weird") falls back to the defaults but is still echoed in sidecarDetail.
    for (const auto& c : cases) {
        auto reply = bridge_health(hosted.targets(), data.path, [&] { return c.local; }, "", 1);
        EXPECT_EQ(reply["sidecar"], c.sidecar) << c.local;
        EXPECT_EQ(reply["sidecarMsg"], c.sidecar_msg) << c.local;
        EXPECT_EQ(reply["sidecarDetail"], c.local["sidecar"]);
        EXPECT_EQ(reply["localDb"], c.local_db);
        EXPECT_EQ(reply["localDbMsg"], c.local_db_msg);
        EXPECT_EQ(reply["local"], c.local);
    }
}

TEST(BridgeHealthProbe, FailuresOfTheLocalStore) {
    DataDir data;
    // A missing data folder fails before the disk is touched.
    EXPECT_EQ(bridge_health_probe(std::unexpected(std::string("unknown path"))).message, "no data dir: unknown path");
    // A plain file at data.path makes creating data.path/app fail.
    std::ofstream(data.path.string()) << "a file in the way";
    auto blocked = bridge_health_probe(data.path / "app");
    EXPECT_FALSE(blocked.passed);
    EXPECT_EQ(blocked.message, "create dir failed: Not a directory (os error 20)");
    fs::remove(data.path);
    // A folder at the probe file's name gets past folder creation and makes the write fail.
    fs::create_directories(data.path / ".bridge-health-probe");
    EXPECT_THAT(bridge_health_probe(data.path).message, StartsWith("write failed: Is a directory"));
}

TEST(HealthTargets, EnvironmentRules) {
    testing::ScopedEnv health{"QV_BACKEND_HEALTH_URL", std::nullopt};
    testing::ScopedEnv jwks{"BRIDGE_JWKS_URL", std::nullopt};
    // Setting this similarly named variable shows that only BRIDGE_JWKS_URL decides the key set
    // URL.
    testing::ScopedEnv listed{"BRIDGE_JWKS_URLS", "http://listed/jwks"};
    auto defaults = health_targets_from_environment();
    EXPECT_EQ(defaults.health_url, "https://api." VANTREL_HOSTED_HOST "/api/health");
    EXPECT_EQ(defaults.jwks_url, "https://api." VANTREL_HOSTED_HOST "/api/auth/bridge/jwks");
    health.set("");
    jwks.set("http://one/jwks");
    auto set = health_targets_from_environment();
    EXPECT_EQ(set.health_url, "");  // set but empty: probed as it is, and unreachable
    EXPECT_EQ(set.jwks_url, "http://one/jwks");
    // A value env_text does not return counts as unset, so the hosted URL is used.
    health.set("\xff");
    EXPECT_EQ(health_targets_from_environment().health_url, "https://api." VANTREL_HOSTED_HOST "/api/health");
}

TEST(LocalStatusReply, AFailedJobIsDescribedInside) {
    testing::BridgeLogCapture log("local-status-job");
    LocalTier tier = unavailable_local_tier();
    // Throwing inside the job makes run_job fail, and the reply describes that failure under
    // "error".
    tier.build_local_status = []() -> std::expected<nlohmann::json, std::string> { throw std::runtime_error("gone"); };
    auto reply = local_status_reply(tier);
    EXPECT_THAT(reply["error"].get<std::string>(), ::testing::MatchesRegex("task [0-9]+ panicked with message \"gone\""));
    // Logged the way the panic hook logs a fault: its place, then its message, on one line.
    auto messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // The location is unknown because the thrown exception is not a Fault.
    EXPECT_EQ(messages.back(), "PANIC: panicked at <unknown>:0:0:\\ngone");
    // Once the tier builds its status, the reply is that status exactly, with no wrapping.
    tier.build_local_status = []() -> std::expected<nlohmann::json, std::string> { return nlohmann::json{{"db", 1}}; };
    EXPECT_EQ(local_status_reply(tier), (nlohmann::json{{"db", 1}}));
}

}  // namespace
}  // namespace vantrel
