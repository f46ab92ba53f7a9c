/*
 * Exercises http_send against a LoopbackHttpServer on 127.0.0.1. Each test gives the server a
 * handler that turns the raw request text into a reply, or into no reply at all when it returns
 * nullopt. Each test then checks the response the client parsed and, where it matters, the
 * requests the server recorded. Any status the server sends counts as a successful exchange.
 * Refused connections, rejected schemes, too many redirects and time limits all fail with a text
 * that names the URL.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "testing/test_http_server.h"

namespace vantrel {
namespace {

using testing_support::LoopbackHttpServer;

// A 500 still comes back as a response and not as an error, because http_send fails only when the
// exchange itself fails.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
    LoopbackHttpServer server([](const std::string&) {
        return LoopbackHttpServer::response("500 Internal Server Error", "oops", "X-Reply: yes\r\n");
    });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/api/run");
    request.headers = {{"Content-Type", "application/json"}, {"X-Token", "t1"}};
    request.body = R"({"a":1})";
    request.timeout = std::chrono::seconds(5);
    auto response = http_send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "oops");
    bool seen = false;
    for (const auto& [name, value] : response->headers) seen |= (name == "X-Reply" && value == "yes");
    EXPECT_TRUE(seen);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The client writes an HTTP/1.1 request line. The ends_with check shows that the body follows
    // the blank line byte for byte.
    EXPECT_TRUE(requests[0].starts_with("POST /api/run HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Token: t1\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"a\":1}")) << requests[0];
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
    // /hop/N redirects to /hop/N-1; /hop/0 answers.
    LoopbackHttpServer server([](const std::string& request) {
        // The handler assumes a request beginning with "GET " (4 characters). For "GET /hop/3
        // HTTP/1.1", the path is "/hop/3", and skipping "/hop/" (5 characters) gives n = 3.
        auto path_end = request.find(' ', 4);
        std::string path = request.substr(4, path_end - 4);
        int n = std::stoi(path.substr(5));
        if (n == 0) return LoopbackHttpServer::response("200 OK", "arrived");
        return LoopbackHttpServer::response("302 Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n");
    });
    HttpRequest ok;
    // /hop/10 needs exactly 10 redirects, equal to the default max_redirects, so it arrives.
    // /hop/11 needs 11, so it fails as a send failure.
    ok.url = server.url("/hop/10");
    auto response = http_send(ok);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");

    HttpRequest too_far;
    too_far.url = server.url("/hop/11");
    auto failed = http_send(too_far);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("error sending request for url (" + too_far.url + ")")) << failed.error();
}

TEST(HttpClient, SendFailuresNameTheUrl) {
    HttpRequest refused;
    // Nothing listens on this port, so the connection is refused. The details follow the URL after
    // ": ".
    refused.url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/x";
    auto a = http_send(refused);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().starts_with("error sending request for url (" + refused.url + "): ")) << a.error();

    // Only web schemes: a file URL from the environment must not read local files.
    HttpRequest file;
    // A file URL is refused before anything is read.
    file.url = "file:///etc/hostname";
    auto b = http_send(file);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with("error sending request for url (file:///etc/hostname)")) << b.error();

    HttpRequest empty;
    // A request with no URL set is still reported, with empty parentheses.
    auto c = http_send(empty);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with("error sending request for url ()")) << c.error();
}

TEST(HttpClient, TimeoutIsASendFailure) {
    // Returning nullopt means the server never answers, so only the 200 ms limit can end the call.
    LoopbackHttpServer silent([](const std::string&) { return std::nullopt; });
    HttpRequest request;
    request.url = silent.url("/slow");
    request.timeout = std::chrono::milliseconds(200);
    auto response = http_send(request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().starts_with("error sending request for url (" + request.url + "): ")) << response.error();
}

}  // namespace
}  // namespace vantrel
