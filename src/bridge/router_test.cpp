/*
 * Tests the router's screening pieces table by table: host_allowed on loopback names and ports,
 * decode_path_id's percent-decoding and UTF-8 check, match_route's whole-path matching with one
 * ":id" segment, and the order in which screen picks a framework answer. Each loop streams the
 * failing input into its assertion message, so a failure names its case.
 */
#include "bridge/router.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Case is ignored in the name ("LocalHost:1"), IPv6 loopback must be bracketed, a port must be
// digits and is refused at six digits, and no trailing dot or suffix is accepted.
TEST(HostCheck, OnlyLoopbackNamesWithAnOptionalNumericPort) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.0.0.1:47615", true}, {"localhost", true},
        {"LocalHost:1", true},      {"[::1]", true},           {"[::1]:47615", true},
        {"", false},                {"localhost:", false},     {"localhost:x", false},
        {"localhost:123456", false}, {"[::1]x", false},        {"[::1", false},
        {"::1", false},             {"127.0.0.1.nip.io", false}, {"evil.example:47615", false},
        {"localhost.", false},      {"127.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

// Escapes that are incomplete or not hex are kept as written rather than refused. Only decoded
// bytes that are not valid UTF-8 give the 400: a lone 0xFF, a bad continuation byte, or an encoded
// UTF-16 surrogate.
TEST(PathParameter, PercentDecodedAndCheckedForUtf8) {
    EXPECT_EQ(decode_path_id("abc").value(), "abc");
    EXPECT_EQ(decode_path_id("a%2Fb%20c").value(), "a/b c");
    EXPECT_EQ(decode_path_id("r%C3%A9").value(), "r\xC3\xA9");
    EXPECT_EQ(decode_path_id("100%").value(), "100%");     // an incomplete escape stays as it is
    EXPECT_EQ(decode_path_id("%zz%4").value(), "%zz%4");
    EXPECT_EQ(decode_path_id("a+b").value(), "a+b");       // "+" is no blank in a path
    for (const char* bad : {"%FF", "%C3%28", "%ED%A0%80"}) {
        auto refused = decode_path_id(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().status, 400u);
        EXPECT_EQ(refused.error().body, "Invalid URL: Invalid UTF-8 in `id`");
    }
}

// "sent" alone fills the ":id" of the incident read route, while an empty or multi-slash segment
// matches nothing.
TEST(RouteTable, WholeCaseSensitivePathsAndOneSegmentParameter) {
    ASSERT_EQ(ROUTE_TABLE.size(), 17u);
    EXPECT_EQ(match_route("/health")->route->id, RouteId::Health);
    auto sent = match_route("/v1/local/incidents/a%20b/sent");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->route->id, RouteId::IncidentSent);
    EXPECT_EQ(sent->raw_id, "a%20b");
    EXPECT_EQ(match_route("/v1/local/incidents/sent")->route->id, RouteId::IncidentRead);
    for (const char* none : {"/health/", "/HEALTH", "", "/", "/v1/local/incidents/", "/v1/local/incidents//sent",
                             "/v1/local/incidents/a/b", "/v1/git/"}) {
        EXPECT_FALSE(match_route(none)) << none;
    }
}

struct ScreenCase {
    const char* method;
    const char* target;
    Headers headers;
    std::optional<std::uint64_t> length;
    unsigned status;  // 0: passed on to the handler
};

// The table fixes precedence. A preflight or an origin refusal beats the 404 of an unknown path,
// and methods are compared case-sensitively ("get" gets 405). A bad path id beats the content
// type, and 415 beats 413. The pick route reads no body, so neither its content type nor its
// length is screened.
TEST(Screening, FrameworkAnswersComeInTheirOrder) {
    BridgeRouter router(std::make_shared<BridgeState>());
    const Headers json = {{"Content-Type", "application/json"}};
    const Headers text = {{"Content-Type", "text/plain"}};
    ScreenCase cases[] = {
        {"GET", "/health?x", {}, std::nullopt, 0},
        {"HEAD", "/health", {}, std::nullopt, 0},
        {"get", "/health", {}, std::nullopt, 405},
        {"OPTIONS", "/nowhere", {}, std::nullopt, 204},
        {"GET", "/nowhere", {{"Origin", "https://evil"}}, std::nullopt, 403},
        {"GET", "/health", {{"Host", "evil"}, {"Origin", "https://evil"}}, std::nullopt, 403},
        {"POST", "/v1/git", text, BRIDGE_BODY_LIMIT + 1, 415},  // content type before length
        {"POST", "/v1/git", json, BRIDGE_BODY_LIMIT + 1, 413},
        {"POST", "/v1/git", json, BRIDGE_BODY_LIMIT, 0},
        {"POST", "/v1/fs/pick", text, BRIDGE_BODY_LIMIT + 1, 0},  // its body is never read
        {"POST", "/v1/local/incidents/%FF/sent", text, std::nullopt, 400},  // the path comes first
        {"POST", "http://127.0.0.1:47615/v1/git?x", json, 2, 0},
    };
    for (const auto& c : cases) {
        RequestHead head{c.method, c.target, &c.headers, c.length, c.length.has_value()};
        auto screened = router.screen(head);
        // Zero marks a request left for its handler.
        unsigned status = screened.answer ? screened.answer->status : 0;
        EXPECT_EQ(status, c.status) << c.method << " " << c.target;
    }
}

}  // namespace
}  // namespace vantrel
