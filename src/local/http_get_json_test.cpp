/*
 * Tests http_get_json against a loopback test server that sends back whatever reply text the test
 * supplies. It checks the exact request sent, which replies become which error texts, that headers
 * are not read, the one-MiB read cap, and the failures on a closed port and a silent peer.
 */
#include "local/http_get_json.h"

#include <gtest/gtest.h>

#include "testing/test_http_server.h"

namespace vantrel {
namespace {

using testing_support::LoopbackHttpServer;
using namespace std::chrono_literals;

// One server per call, so every case gets its own port.
std::expected<nlohmann::json, std::string> get_from(const std::string& raw_reply, std::string path = "/api/health") {
    LoopbackHttpServer server([raw_reply](const std::string&) { return raw_reply; });
    return http_get_json(server.port(), path, 3s);
}

TEST(HttpGetJson, SendsOneHttp10GetAndReturnsTheBodyOfA200) {
    std::string seen;
    LoopbackHttpServer server([&seen](const std::string& request) {
        seen = request;
        return LoopbackHttpServer::response("200 OK", R"({"db":"postgres","n":[1,2]})");
    });
    auto value = http_get_json(server.port(), "/api/local/mcp-status?probe=1", 3s);
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"db":"postgres","n":[1,2]})"));
    EXPECT_EQ(seen, "GET /api/local/mcp-status?probe=1 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpGetJson, AnswersThatAreNotA200JsonBodyAreErrors) {
    struct Case {
        std::string reply;
        std::string error_prefix;  // the whole error unless it ends in ": "
    };
    // A 204 with no body and redirects fail on the status before any parse. A head that never
    // reaches its blank line is malformed. A head without a status token gives "HTTP " with
    // nothing after it. Empty text, trailing text and HTML pass the status check and fail in the
    // parser.
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP 204"},
        {LoopbackHttpServer::response("503 Service Unavailable", "{}"), "HTTP 503"},
        {LoopbackHttpServer::response("301 Moved", "{}", "Location: /x\r\n"), "HTTP 301"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", "malformed HTTP response"},
        {"\r\n\r\n{}", "HTTP "},  // a head without a status token
        {LoopbackHttpServer::response("200 OK", ""), "bad JSON: "},
        {LoopbackHttpServer::response("200 OK", "{} trailing"), "bad JSON: "},
        {LoopbackHttpServer::response("200 OK", "<html>"), "bad JSON: "},
    };
    for (const auto& c : cases) {
        auto value = get_from(c.reply);
        ASSERT_FALSE(value.has_value()) << c.reply;
        // Only the prefix is compared where the rest is the parser's own message, which the test
        // does not pin.
        if (c.error_prefix.ends_with(": "))
            EXPECT_TRUE(value.error().starts_with(c.error_prefix)) << c.reply << " gave " << value.error();
        else
            EXPECT_EQ(value.error(), c.error_prefix) << c.reply;
    }
}

TEST(HttpGetJson, AnyJsonValueIsAcceptedAndHeadersAreNotInterpreted) {
    // The body is everything after the blank line, whatever Content-Length says.
    auto array = get_from("HTTP/1.0 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n[1, \"a\"]");
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, nlohmann::json::parse(R"([1,"a"])"));
}

TEST(HttpGetJson, ReadsAtMostOneMebibyte) {
    // A valid JSON text that only ends after the first MiB is cut there and fails as bad JSON.
    std::string big = "[\"" + std::string(HTTP_GET_JSON_LIMIT, 'x') + "\"]";
    auto cut = get_from(LoopbackHttpServer::response("200 OK", big));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("bad JSON: ")) << cut.error();
    // One whose first MiB is a whole value passes; what follows is never read.
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // The head, "{}" and the spaces add up to exactly HTTP_GET_JSON_LIMIT bytes. The cap counts
    // the head, so the cut falls just before "garbage" and "{}" plus whitespace parses to an empty
    // object.
    std::string padded = head + "{}" + std::string(HTTP_GET_JSON_LIMIT - head.size() - 2, ' ') + "garbage";
    auto whole = get_from(padded);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(*whole, nlohmann::json::object());
}

TEST(HttpGetJson, ClosedPortAndSilentPeerFailWithinTheLimit) {
    auto refused = http_get_json(LoopbackHttpServer::unused_port(), "/api/health", 3s);
    ASSERT_FALSE(refused.has_value());
    // A refused connection gives the system's error text, which contains "os error".
    EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();

    LoopbackHttpServer silent([](const std::string&) { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = http_get_json(silent.port(), "/api/health", 300ms);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
    // The 300 ms limit bounds the whole exchange, so the silent peer fails well within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vantrel
