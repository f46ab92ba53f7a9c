/*
 * Tests the bearer gate as the routes call it, building a fresh BridgeState with a chosen key list
 * for each call. A missing key list gives 503 before any header is looked at. Only an exact,
 * case-sensitive "Bearer " prefix in the first Authorization header is taken; other shapes are
 * refused as a missing token. The rest of the value reaches the verifier untrimmed. Each refusal
 * writes exactly one log line and a success writes none, which BridgeLogCapture records without
 * time stamps.
 */
#include "bridge/route_gate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/test_files.h"

#include "testing/test_tokens.h"

namespace vantrel {
namespace {

using testing_support::claims_json;
using testing_support::TestKeyPair;

// Unix seconds for the tokens' expiry claim: now + 60 gives a live token and now - 3600 one that
// expired an hour ago.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class RequireBearerTest : public ::testing::Test {
protected:
    // The log's messages, without their time stamps.
    std::vector<std::string> log_messages() { return log_.messages(); }

    static Headers auth(std::string value) { return {{"Host", "127.0.0.1"}, {"Authorization", std::move(value)}}; }

    // The bearer gate of the routes, over a bridge state that has these keys.
    std::expected<Claims, Reply> require_bearer(const Headers& headers, std::optional<KeyList> keys) {
        // A fresh state per call means the keys passed in are the only state the gate sees.
        BridgeState state;
        state.keys = std::move(keys);
        return gate(state, headers);
    }

    TestKeyPair pair_;
    // The key list holds pair_'s public key, so tokens minted by pair_ verify unless their
    // contents are at fault.
    std::optional<KeyList> keys_ = KeyList{pair_.public_key()};
    testing::BridgeLogCapture log_{"qv-bearer-test"};
};

TEST_F(RequireBearerTest, NoKeysIs503BeforeAnyHeaderCheck) {
    // The second header set carries a valid token, and still gets 503, which shows the key list is
    // checked first.
    for (const Headers& headers : {Headers{}, auth("Bearer " + pair_.mint(claims_json(now_seconds() + 60)))}) {
        auto result = require_bearer(headers, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 503u);
        EXPECT_EQ(result.error().body, "bridge auth not ready (JWKS unreachable)");
        EXPECT_EQ(first_header(result.error().headers, "content-type"), "text/plain; charset=utf-8");
    }
    // One log line for each of the two refusals above.
    EXPECT_EQ(log_messages(), (std::vector<std::string>(2, "auth 503: bridge auth not ready (JWKS unreachable)")));
}

TEST_F(RequireBearerTest, OnlyAnExactBearerPrefixOfPlainBytesIsTaken) {
    std::string token = pair_.mint(claims_json(now_seconds() + 60));
    // Each entry is refused for the prefix or the header's bytes before any verification. The
    // cases cover a wrong case, a tab or a leading space, a different scheme, a value without the
    // space, bytes outside plain printable text, and a trailing newline.
    const std::vector<Headers> refused = {
        {},
        {{"Host", "127.0.0.1"}},
        auth(""),
        auth("bearer " + token),
        auth("BEARER " + token),
        auth("Bearer\t" + token),
        auth(" Bearer " + token),
        auth("Token " + token),
        auth("Bearer"),
        auth("Bearer " + token + "\x80"),
        auth("Bearer " + token + "\x7f"),
        auth("Bearer " + token + "\n"),
        // only the first Authorization header counts
        {{"Authorization", "Basic dTpw"}, {"Authorization", "Bearer " + token}},
    };
    for (const auto& headers : refused) {
        auto result = require_bearer(headers, keys_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 401u);
        EXPECT_EQ(result.error().body, "missing bearer token");
    }
    EXPECT_EQ(log_messages(), (std::vector<std::string>(refused.size(), "auth 401: missing bearer token")));

    // The header name is matched in any case; the value's prefix is not.
    auto accepted = require_bearer({{"authorization", "Bearer " + token}}, keys_);
    ASSERT_TRUE(accepted) << accepted.error().body;
    EXPECT_EQ(accepted->sub, "user-1");
    // The log count is unchanged from the refusals, so the success added nothing.
    EXPECT_EQ(log_messages().size(), refused.size());  // success logs nothing
}

TEST_F(RequireBearerTest, TheRestIsVerifiedUntrimmed) {
    // An empty token after the prefix is no longer "missing": it reaches the verifier and fails
    // there.
    auto bare = require_bearer(auth("Bearer "), keys_);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().status, 401u);
    EXPECT_EQ(bare.error().body, "verify failed: InvalidToken");

    // A second space becomes the token's first byte; a tab is a permitted header byte.
    std::string token = pair_.mint(claims_json(now_seconds() + 60));
    // Whitespace is not trimmed, so the extra bytes reach base64 decoding and fail there, with
    // their offset in the message.
    auto spaced = require_bearer(auth("Bearer  " + token), keys_);
    EXPECT_EQ(spaced.error().body, "verify failed: Base64 error: Invalid symbol 32, offset 0.");
    auto tabbed = require_bearer(auth("Bearer " + token + "\t"), keys_);
    EXPECT_EQ(tabbed.error().body, "verify failed: Base64 error: Invalid symbol 9, offset 86.");

    auto expired = require_bearer(auth("Bearer " + pair_.mint(claims_json(now_seconds() - 3600))), keys_);
    EXPECT_EQ(expired.error().status, 401u);
    EXPECT_EQ(expired.error().body, "verify failed: ExpiredSignature");
    EXPECT_EQ(first_header(expired.error().headers, "content-type"), "text/plain; charset=utf-8");

    // The verifier's refusals are logged with a "token verify failed:" prefix that the reply body
    // does not have.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "auth 401: token verify failed: verify failed: InvalidToken",
                                  "auth 401: token verify failed: verify failed: Base64 error: Invalid symbol 32, offset 0.",
                                  "auth 401: token verify failed: verify failed: Base64 error: Invalid symbol 9, offset 86.",
                                  "auth 401: token verify failed: verify failed: ExpiredSignature",
                              }));
}

}  // namespace
}  // namespace vantrel
