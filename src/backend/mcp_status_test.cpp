#include "backend/mcp_status.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/test_http_server.h"

namespace vantrel {
namespace {

using testing_support::LoopbackHttpServer;
using namespace std::chrono_literals;

TEST(KeyCheck, TheHostedAnswerBecomesTheVerdict) {
    struct Case {
        std::string reply;
        std::string verdict;
        std::string detail;
        std::optional<std::string> scope;
        std::optional<bool> github_allowed;
    };
    const Case cases[] = {
        {LoopbackHttpServer::response("200 OK", R"({"scope":"org","github_allowed":true})"), "accepted", "", "org", true},
        {LoopbackHttpServer::response("200 OK", R"({"scope":5})"), "accepted", "", std::nullopt, std::nullopt},
        {LoopbackHttpServer::response("401 Unauthorized", R"({"error":"key revoked"})"), "rejected", "key revoked"},
        {LoopbackHttpServer::response("403 Forbidden", "plain words"), "rejected", "plain words"},
        {LoopbackHttpServer::response("401 Unauthorized", ""), "rejected", "HTTP 401"},
        {LoopbackHttpServer::response("503 Service Unavailable", "{}"), "unreachable", "HTTP 503"},
        {LoopbackHttpServer::response("302 Found", "", "Location: http://127.0.0.1:1/\r\n"), "unreachable", "HTTP 302"},
    };
    for (const auto& c : cases) {
        std::string request;
        LoopbackHttpServer hosted([&](const std::string& r) {
            request = r;
            return c.reply;
        });
        auto verdict = check_key_with_hosted(hosted.url(""), "the-key-123");
        EXPECT_EQ(verdict.verdict, c.verdict) << c.reply;
        EXPECT_EQ(verdict.detail, c.detail) << c.reply;
        EXPECT_EQ(verdict.scope, c.scope) << c.reply;
        EXPECT_EQ(verdict.github_allowed, c.github_allowed) << c.reply;
        EXPECT_TRUE(request.starts_with("GET /api/mcp/whoami HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("uthorization: Bearer the-key-123\r\n"), std::string::npos) << request;
    }
}

TEST(KeyCheck, TheKeyGoesNowhereButHttpsOrThisComputer) {
    auto plain = check_key_with_hosted("http://api.example.com", "the-key-123");
    EXPECT_EQ(plain.verdict, "unreachable");
    EXPECT_TRUE(plain.detail.starts_with("not checked: ")) << plain.detail;

    auto closed = check_key_with_hosted(
        "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()), "the-key-123", 2s);
    EXPECT_EQ(closed.verdict, "unreachable");
    EXPECT_FALSE(closed.detail.empty());
}

// The host that decides is the one the client connects to: texts that name this computer only
// to a hand-written reading (after an "@" in a fragment or query, as a user name, as a prefix
// of a longer name) are refused, and forms that the client reads as this computer are taken.
TEST(KeyCheck, TheAddressIsJudgedAsTheClientReadsIt) {
    struct Case {
        const char* base;
        const char* host;  // the host it goes to; nullptr: refused
    };
    const Case cases[] = {
        {"http://10.9.9.9:9000#@127.0.0.1", nullptr},
        {"http://10.9.9.9:9000?@127.0.0.1", nullptr},
        {"http://10.9.9.9:9000#@127.0.0.1/x", nullptr},
        {"http://127.0.0.1@10.9.9.9/", nullptr},
        {"http://127.0.0.1:9@10.9.9.9", nullptr},
        {"http://127.0.0.1\\@10.9.9.9/", nullptr},
        {"http://127.0.0.1.evil.com", nullptr},
        {"http://localhost.", nullptr},
        {"http://127.0.0.2:9", nullptr},
        {"http://[::ffff:127.0.0.1]:9", nullptr},
        {"http://api.example.com", nullptr},
        {"ftp://127.0.0.1", nullptr},
        {"file:///etc", nullptr},
        {"127.0.0.1:9", nullptr},
        {"http:127.0.0.1", nullptr},
        {"", nullptr},
        {"http://[::1]:9/", "::1"},
        {"HTTP://127.0.0.1:9", "127.0.0.1"},
        {"http://localhost", "localhost"},
        {"http://LocalHost:8080/", "localhost"},
        {"http://user:pw@127.0.0.1:9", "127.0.0.1"},
        {"http://10.9.9.9\\@127.0.0.1/", "127.0.0.1"},  // the client takes the backslash into the user name
        {"http://2130706433:9", "127.0.0.1"},
        {"https://api.example.com", "api.example.com"},
        {"HTTPS://api.example.com:8443/base", "api.example.com"},
    };
    for (const auto& c : cases) {
        auto url = key_check_url(c.base);
        if (!c.host) {
            EXPECT_FALSE(url.has_value()) << c.base << " goes to " << url->host();
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.base;
        EXPECT_EQ(url->host(), c.host) << c.base;
    }
}

TEST(KeyCheck, TheKeyIsNotSentWhereTheCheckDidNotLook) {
    // 127.0.0.2 is this computer too, but not by a name that may carry the key over plain http:
    // it stands in for a host elsewhere, which a test must not reach.
    LoopbackHttpServer elsewhere([](const std::string&) { return LoopbackHttpServer::response("200 OK", "{}"); },
                                 "127.0.0.2");
    auto verdict = check_key_with_hosted(elsewhere.url("#@127.0.0.1"), "the-key-123", 2s);
    EXPECT_EQ(verdict.verdict, "unreachable");
    EXPECT_TRUE(verdict.detail.starts_with("not checked: ")) << verdict.detail;
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front();
}

TEST(McpStatusReply, DescribesTheKeyInUseAndItsLastVerdictWithoutTheKey) {
    KeyInventory inventory;
    inventory.folder = "/home/u/.config/vantrel/keys";
    inventory.files = {{"a.key", {}, true, "key-a"}, {"b.key", {}, true, "key-b"}, {"c.key", {}, false, ""}};
    inventory.source = KeyInventory::Source::File;
    inventory.file_in_use = 1;
    inventory.key = "key-b";
    inventory.environment_set = true;  // set, but holding no usable key
    inventory.problems = {"QV_MCP_KEY holds more than a key", "c.key is empty"};
    KeyVerdict verdict{"accepted", "", "project", false, "2026-12-13T23:59:00Z"};

    auto reply = mcp_status_reply(inventory, verdict);
    auto expected = nlohmann::json::parse(R"({
        "ok": true, "has_token": true, "source": "file", "key_file": "b.key",
        "scope": "project", "github_allowed": false,
        "last": {"verdict": "accepted", "detail": "", "checked_at": "2026-12-13T23:59:00Z"},
        "token_files": [{"name": "a.key", "in_use": false}, {"name": "b.key", "in_use": true}],
        "environment": {"name": "QV_MCP_KEY", "set": true, "in_use": false},
        "problems": ["QV_MCP_KEY holds more than a key", "c.key is empty"],
        "key_folder": "/home/u/.config/vantrel/keys"
    })");
    // Each system's own words for where an environment variable comes from.
    expected["environment"]["where"] = environment_source_phrase();
    EXPECT_EQ(reply, expected);

    // A rejected key keeps its verdict but no scope; no key at all has no verdict members.
    verdict.verdict = "rejected";
    EXPECT_FALSE(mcp_status_reply(inventory, verdict).contains("scope"));
    KeyInventory none;
    auto empty = mcp_status_reply(none, verdict);
    EXPECT_EQ(empty["has_token"], false);
    EXPECT_FALSE(empty.contains("last"));
    EXPECT_FALSE(empty.contains("source"));
    EXPECT_TRUE(empty["key_folder"].is_null());
}

TEST(KeyVerdicts, AreKeptPerKey) {
    KeyVerdicts verdicts;
    verdicts.record("k1", {"accepted", "", {}, {}, "t1"});
    verdicts.record("k2", {"rejected", "no", {}, {}, "t2"});
    EXPECT_EQ(verdicts.find("k1")->verdict, "accepted");
    EXPECT_EQ(verdicts.find("k2")->verdict, "rejected");
    EXPECT_FALSE(verdicts.find("k3").has_value());
    for (int i = 0; i < 40; ++i) verdicts.record("other" + std::to_string(i), {"accepted", "", {}, {}, "t"});
    EXPECT_FALSE(verdicts.find("k1").has_value());
    EXPECT_TRUE(verdicts.find("other39").has_value());
}

}  // namespace
}  // namespace vantrel
