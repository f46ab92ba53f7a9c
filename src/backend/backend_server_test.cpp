/*
 * Checks admit's screening against a table of request heads, and checks that a service with no
 * database still answers health and refuses hand-offs it cannot keep.
 */
#include "backend/backend_server.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct Screening {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::uint64_t> content_length;
    // Any other value is the status that admit must answer with, and then no run is checked.
    unsigned answered;  // 0: admitted to run
};

TEST(BackendScreening, ServesOnlyItsRoutesToThisComputersPrograms) {
    Database database(std::nullopt);
    BackendService service(BackendConfig{}, database);
    const Headers json_type = {{"Host", "127.0.0.1:8752"}, {"Content-Type", "application/json"}};
    const Screening cases[] = {
        {"health", "GET", "/api/health", {{"Host", "127.0.0.1"}}, {}, 0},
        {"health without a Host header", "GET", "/api/health", {}, {}, 0},
        {"health, HEAD", "HEAD", "/api/health", {{"Host", "localhost:8752"}}, {}, 0},
        {"key status with a probe", "GET", "/api/local/mcp-status?probe=1", {{"Host", "127.0.0.1:8752"}}, {}, 0},
        {"hand-off", "POST", "/api/bridge/agents/supervise", json_type, 40, 0},
        {"a rebinding page's host", "GET", "/api/health", {{"Host", "evil.example:8752"}}, {}, 403},
        {"a second, foreign Host", "GET", "/api/health", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, {}, 403},
        {"any Origin", "GET", "/api/health", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:3000"}}, {}, 403},
        {"unknown path", "GET", "/api/other", {{"Host", "127.0.0.1"}}, {}, 404},
        {"path with a trailing slash", "GET", "/api/health/", {{"Host", "127.0.0.1"}}, {}, 404},
        {"the bridge's health", "GET", "/health", {{"Host", "127.0.0.1"}}, {}, 404},
        {"health by POST", "POST", "/api/health", json_type, 2, 405},
        {"hand-off by GET", "GET", "/api/bridge/agents/supervise", {{"Host", "127.0.0.1"}}, {}, 405},
        {"hand-off as a form", "POST", "/api/bridge/agents/supervise",
         {{"Host", "127.0.0.1"}, {"Content-Type", "text/plain"}}, 2, 415},
        {"hand-off too large", "POST", "/api/bridge/agents/supervise", json_type, SUPERVISE_BODY_LIMIT + 1, 413},
    };
    // head.headers points into the case array, which lives for the whole loop.
    for (const auto& c : cases) {
        RequestHead head;
        head.method = c.method;
        head.target = c.target;
        head.headers = &c.headers;
        head.content_length = c.content_length;
        auto admission = service.admit(head);
        if (c.answered == 0) {
            // The message after << is only built when the check fails, so answer->status is read
            // only when an answer exists.
            EXPECT_FALSE(admission.answer.has_value()) << c.name << ": " << admission.answer->status;
            EXPECT_TRUE(admission.run) << c.name;
        } else {
            ASSERT_TRUE(admission.answer.has_value()) << c.name;
            EXPECT_EQ(admission.answer->status, c.answered) << c.name;
        }
    }
}

TEST(BackendService, WithoutADatabaseItStillAnswersAndSaysWhy) {
    Database database(std::nullopt);
    BackendService service(BackendConfig{}, database);
    auto health = service.health();
    EXPECT_EQ(health.status, 200u);
    // With no address, db_live carries Database::NOT_CONFIGURED as its error.
    EXPECT_EQ(nlohmann::json::parse(health.body), nlohmann::json::parse(R"({
        "db": "postgres", "db_url_set": false,
        "db_live": {"ok": false, "error": "QV_LOCAL_DATABASE_URL is not set"}, "version": ")" VANTREL_VERSION R"("})"));

    // A hand-off that cannot be kept is not acknowledged as kept.
    auto kept = service.supervise(R"({"run_id":"r1","project_id":1,"dispatch_id":null,"marker":""})");
    EXPECT_EQ(kept.status, 503u);
    auto body = nlohmann::json::parse(kept.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["error"], "cannot keep the run: QV_LOCAL_DATABASE_URL is not set");
    // A hand-off without run_id is refused with 422 by decoding, not with 503.
    EXPECT_EQ(service.supervise(R"({"project_id":1})").status, 422u);
    // Bad input is refused as such, before the database is asked.
    auto cut = service.supervise(R"({"run_id":"r1","project_id":1,"marker":"m\u0000x"})");
    EXPECT_EQ(cut.status, 400u);
    EXPECT_EQ(cut.body, "Invalid value in the request body: `marker` holds U+0000, which cannot be kept");
}

}  // namespace
}  // namespace vantrel
