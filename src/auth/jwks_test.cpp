#include "auth/jwks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/test_http_server.h"
#include "testing/test_tokens.h"

namespace vantrel {
namespace {

using testing_support::claims_json;
using testing_support::LoopbackHttpServer;
using testing_support::TestKeyPair;

const std::string HOSTED = "https://api." VANTREL_HOSTED_HOST "/api/auth/bridge/jwks";
const std::string DEVELOPMENT = "http://localhost:8000/api/auth/bridge/jwks";

class JwksUrlsTest : public ::testing::Test {
protected:
    testing::ScopedEnv urls_{"BRIDGE_JWKS_URLS", std::nullopt};
    testing::ScopedEnv url_{"BRIDGE_JWKS_URL", std::nullopt};
};

TEST_F(JwksUrlsTest, EnvironmentTable) {
    struct Case {
        std::optional<std::string> urls;  // BRIDGE_JWKS_URLS
        std::optional<std::string> url;   // BRIDGE_JWKS_URL
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {HOSTED, DEVELOPMENT}},
        {" , ,\t, ", "http://ignored", {}},
        {"", std::nullopt, {}},
        {" https://a.example/jwks , http://b.example/k ", std::nullopt, {"https://a.example/jwks", "http://b.example/k"}},
        // Unicode white space is trimmed too: no-break space, ideographic space, line separator.
        {"\xc2\xa0https://a.example\xe3\x80\x80,\xe2\x80\xa8", std::nullopt, {"https://a.example"}},
        {std::nullopt, "", {"", DEVELOPMENT}},
        {std::nullopt, " http://c.example ", {" http://c.example ", DEVELOPMENT}},
        // A value that is not valid UTF-8 counts as unset.
        {"http://x\xff", "http://u.example", {"http://u.example", DEVELOPMENT}},
        {std::nullopt, "http://x\xff", {HOSTED, DEVELOPMENT}},
    };
    for (const auto& c : cases) {
        urls_.set(c.urls);
        url_.set(c.url);
        EXPECT_EQ(jwks_urls(/*development=*/true), c.expected)
            << "URLS=" << c.urls.value_or("<unset>") << " URL=" << c.url.value_or("<unset>");
        // A release build never adds the development key set, which any local program could serve.
        auto release = c.expected;
        std::erase(release, DEVELOPMENT);
        EXPECT_EQ(jwks_urls(/*development=*/false), release);
    }
}

std::string jwk_json(const std::string& x, const std::string& y, const std::string& extra = R"("kty":"EC","crv":"P-256")") {
    return R"({)" + extra + R"(,"x":")" + x + R"(","y":")" + y + R"(","kid":null})";
}

TEST(FetchJwks, NotFoundStatusWithAKeySetIsSuccess) {
    LoopbackHttpServer server([](const std::string&) { return LoopbackHttpServer::response("404 Not Found", R"({"keys":[]})"); });
    auto keys = fetch_jwks(server.url("/jwks"));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /jwks HTTP/1.1\r\n"));
}

TEST(FetchJwks, BadKeyIsSkippedWithOneLineAndTheOthersKeepTheirOrder) {
    TestKeyPair first, second, third;
    // The third key claims to be RSA: neither type nor curve is looked at.
    std::string body = R"({"keys":[)" + jwk_json(first.x_b64(), first.y_b64()) + "," +
                       jwk_json("abcde!", second.y_b64()) + "," +
                       jwk_json(third.x_b64(), third.y_b64(), R"("kty":"RSA","alg":"RS256")") + "]}";
    LoopbackHttpServer server([&](const std::string&) { return LoopbackHttpServer::response("200 OK", body); });
    std::string url = server.url("/api/auth/bridge/jwks");

    ::testing::internal::CaptureStderr();
    auto keys = fetch_jwks(url);
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ(err, "[bridge] bad EC key in " + url + ": Base64 error: Invalid symbol 33, offset 5.\n");
    auto message = std::string("signed");
    EXPECT_TRUE((*keys)[0].verify(message, first.sign(message)));
    EXPECT_TRUE((*keys)[1].verify(message, third.sign(message)));
}

TEST(FetchJwks, BadYIsSkippedAndOddSizedPointStaysAsADeadKey) {
    TestKeyPair pair;
    // A bad y is reported like a bad x; a coordinate of the wrong size still makes a key (that
    // verifies nothing) since decoded lengths are not examined.
    std::string body = R"({"keys":[)" + jwk_json(pair.x_b64(), "Zh") + "," + jwk_json("AAAA", pair.y_b64()) + "]}";
    LoopbackHttpServer server([&](const std::string&) { return LoopbackHttpServer::response("200 OK", body); });
    ::testing::internal::CaptureStderr();
    auto keys = fetch_jwks(server.url("/k"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_FALSE((*keys)[0].verify("m", pair.sign("m")));
    EXPECT_EQ(err, "[bridge] bad EC key in " + server.url("/k") + ": Base64 error: Invalid last symbol 104, offset 1.\n");
}

TEST(FetchJwks, FailureTexts) {
    LoopbackHttpServer not_json([](const std::string&) { return LoopbackHttpServer::response("200 OK", "<html>"); });
    auto parse = fetch_jwks(not_json.url("/"));
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().starts_with("jwks parse failed: error decoding response body: ")) << parse.error();

    LoopbackHttpServer no_keys([](const std::string&) { return LoopbackHttpServer::response("200 OK", R"({"key":[]})"); });
    auto missing = fetch_jwks(no_keys.url("/"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("jwks parse failed: error decoding response body: missing field `keys`"))
        << missing.error();

    // The head arrives, the body breaks off: a read failure, reported with the parse failures.
    LoopbackHttpServer cut_short([](const std::string&) {
        return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"keys\":");
    });
    auto truncated = fetch_jwks(cut_short.url("/"));
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().starts_with("jwks parse failed: error decoding response body")) << truncated.error();

    std::string refused = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/jwks";
    auto get = fetch_jwks(refused);
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().starts_with("jwks GET failed: error sending request for url (" + refused + ")")) << get.error();

    auto empty = fetch_jwks("");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("jwks GET failed: ")) << empty.error();
}

TEST(FetchJwks, SilentServerIsBoundedByTheFetchLimit) {
    LoopbackHttpServer silent([](const std::string&) { return std::nullopt; });
    auto keys = fetch_jwks(silent.url("/jwks"), std::chrono::milliseconds(300));
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().starts_with("jwks GET failed: error sending request for url (")) << keys.error();
}

}  // namespace
}  // namespace vantrel
