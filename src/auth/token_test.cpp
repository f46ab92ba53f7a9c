/*
 * Checks verify_token against tokens minted by a test key pair, at the fixed time NOW so expiry
 * results do not depend on the clock. Each test compares the whole error text, so the wording of
 * the reasons and the order of the checks are both under test. The cases cover acceptance, the
 * expiry leeway, audience shapes, the order in which keys are tried, structural and header
 * failures, payload claims, and the Wycheproof ES256 JWS vectors.
 */
#include "auth/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "auth/jwt_header.h"
#include "json/records.h"
#include "testing/corpora.h"
#include "testing/test_tokens.h"
#include "text/base64.h"

namespace vantrel {
namespace {

using testing_support::claims_json;
using testing_support::TestKeyPair;

// Well above the sixty-second leeway, so the expiry check's `now > EXPIRY_LEEWAY_SECONDS` guard
// holds and the subtraction is applied.
constexpr std::uint64_t NOW = 1'800'000'000;

// A result that was unexpectedly accepted reads as "<accepted>" in a failed EXPECT_EQ, instead of
// calling error() on an expected that holds a value.
std::string error_of(const std::expected<Claims, std::string>& result) { return result ? "<accepted>" : result.error(); }

class VerifyTokenTest : public ::testing::Test {
protected:
    TestKeyPair pair_;
    // Declared after pair_ because members initialise in declaration order, and this one reads
    // pair_'s public key.
    KeyList keys_{pair_.public_key()};

    std::expected<Claims, std::string> verify(std::string_view token) { return verify_token(keys_, token, NOW); }
};

TEST_F(VerifyTokenTest, AcceptsAGoodTokenAndGivesItsClaims) {
    auto claims = verify(pair_.mint(claims_json(NOW + 300)));
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->sub, "user-1");
    EXPECT_EQ(claims->org_id, "org-1");
    EXPECT_EQ(claims->project_id, "proj-1");
    EXPECT_EQ(claims->exp, NOW + 300);

    // And with the real clock, through the plain entry point.
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_TRUE(verify_token(keys_, pair_.mint(claims_json(now + 300))));
    // An hour in the past is far outside the sixty-second leeway, so this fails however long the
    // test takes to run.
    EXPECT_EQ(verify_token(keys_, pair_.mint(claims_json(now - 3600))).error(), "verify failed: ExpiredSignature");
}

TEST_F(VerifyTokenTest, ExpiryHasSixtySecondsOfLeeway) {
    // At exp = NOW - 60 the check `exp < NOW - 60` is false, so the token is accepted; at NOW - 61
    // it is true, and the token is refused as expired.
    EXPECT_TRUE(verify(pair_.mint(claims_json(NOW - 60))));
    EXPECT_EQ(verify(pair_.mint(claims_json(NOW - 61))).error(), "verify failed: ExpiredSignature");
}

TEST_F(VerifyTokenTest, AudienceTable) {
    struct Case {
        std::string aud_member;  // empty: no aud
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", true},
        {R"("aud":"vantrel-bridge")", true},
        {R"("aud":"vantrel\u002dbridge")", true},
        {R"("aud":"other")", false},
        {R"("aud":"Vantrel-bridge")", false},
        {R"("aud":["other","vantrel-bridge"])", true},
        {R"("aud":["other"])", false},
        {R"("aud":[])", false},
        {R"("aud":null)", true},
        {R"("aud":42)", true},
        {R"("aud":{"vantrel-bridge":1})", true},
        {R"("aud":["other",7])", true},  // not an array of strings: another type
    };
    for (const auto& c : cases) {
        auto result = verify(pair_.mint(claims_json(NOW, c.aud_member)));
        if (c.accepted) EXPECT_TRUE(result) << c.aud_member << ": " << result.error();
        else EXPECT_EQ(error_of(result), "verify failed: InvalidAudience") << c.aud_member;
    }
}

TEST_F(VerifyTokenTest, EveryKeyIsTriedAndTheLastFailureStands) {
    TestKeyPair second;
    KeyList both{pair_.public_key(), second.public_key()};
    // The first key fails on the signature and the second succeeds, so success from any key in the
    // list wins.
    EXPECT_TRUE(verify_token(both, second.mint(claims_json(NOW)), NOW));

    // Expired but signed with the first key: the second key's failure is what is reported.
    auto expired = pair_.mint(claims_json(NOW - 1000));
    // Key order decides the message. Here the first key reaches the expiry check, and then the
    // second key's InvalidSignature overwrites that failure.
    EXPECT_EQ(verify_token(both, expired, NOW).error(), "verify failed: InvalidSignature");
    KeyList reversed{second.public_key(), pair_.public_key()};
    EXPECT_EQ(verify_token(reversed, expired, NOW).error(), "verify failed: ExpiredSignature");

    // An empty list never enters the loop, so the initial text is returned.
    EXPECT_EQ(verify_token(KeyList{}, expired, NOW).error(), "no keys loaded");
}

TEST_F(VerifyTokenTest, StructuralFailuresInCheckOrder) {
    auto good = pair_.mint(claims_json(NOW));
    // The minted token is cut at its first and last full stops to give the three parts the cases
    // reassemble.
    auto dot1 = good.find('.');
    auto dot2 = good.rfind('.');
    std::string header = good.substr(0, dot1);
    std::string payload = good.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string signature = good.substr(dot2 + 1);

    struct Case {
        std::string token;
        std::string error;
    };
    // Each entry fails at a different stage. With no full stop, or only one, splitting fails. A
    // 64-byte signature encodes to 86 unpadded characters, so an appended '!' sits at offset 86. A
    // 63-byte signature, a changed payload, and an all-zero signature all pass decoding but fail
    // ECDSA verification.
    const std::vector<Case> cases = {
        {"", "verify failed: InvalidToken"},
        {"abc", "verify failed: InvalidToken"},
        {header + "." + payload, "verify failed: InvalidToken"},
        // an extra part lands in the header, whose full stop is not base64url
        {"x." + good, "verify failed: Base64 error: Invalid symbol 46, offset 1."},
        {"abcde!." + payload + "." + signature, "verify failed: Base64 error: Invalid symbol 33, offset 5."},
        {header + "." + payload + "." + signature + "!", "verify failed: Base64 error: Invalid symbol 33, offset 86."},
        {header + "." + payload + "." + encode_base64url(decode_base64url(signature)->substr(0, 63)), "verify failed: InvalidSignature"},
        {header + "." + payload + "x." + signature, "verify failed: InvalidSignature"},
        {header + "." + payload + "." + encode_base64url(std::string(64, '\0')), "verify failed: InvalidSignature"},
        // the header is checked before the signature
        {encode_base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + payload + "." + signature, "verify failed: InvalidAlgorithm"},
        {encode_base64url(R"({"alg":"ES384"})") + ".x!.y", "verify failed: InvalidAlgorithm"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(verify(c.token)), c.error) << c.token;
}

TEST_F(VerifyTokenTest, HeaderMustBeAJwtHeaderNamingAJwsAlgorithm) {
    struct Case {
        std::string header;
        std::string error;
    };
    // Column numbers point just past the offending token. A null kid is accepted as absent, and
    // jwk takes any value. With a good header the token gets as far as the empty signature and
    // fails there.
    const std::vector<Case> cases = {
        {R"({"alg":"none"})",
         "verify failed: JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, "
         "`ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA` at line 1 column 13"},
        {R"({"alg":"es256"})", "verify failed: JSON error: unknown variant `es256`, expected one of `HS256`, `HS384`, "
                               "`HS512`, `ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, "
                               "`EdDSA` at line 1 column 14"},
        {R"({"typ":"JWT"})", "verify failed: JSON error: missing field `alg` at line 1 column 13"},
        {R"({"alg":"ES256","kid":5})",
         "verify failed: JSON error: invalid type: integer `5`, expected a string at line 1 column 22"},
        {"not json", "verify failed: JSON error: expected ident at line 1 column 2"},
        // A valid name other than ES256 is an algorithm refusal, checked before the signature.
        {R"({"alg":"HS256","typ":"JWT"})", "verify failed: InvalidAlgorithm"},
        {R"({"alg":"EdDSA"})", "verify failed: InvalidAlgorithm"},
        {R"({"alg":"ES256","x5c":["a"],"jwk":{"kty":"EC"},"kid":null})", "verify failed: InvalidSignature"},
    };
    // The signature part is empty, so any header that decodes and names ES256 ends at
    // InvalidSignature.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(verify(encode_base64url(c.header) + "." + encode_base64url(claims_json(NOW)) + ".")), c.error)
            << c.header;
    // Even with an HMAC made from the key's own bytes, HS256 is refused as an algorithm.
    EXPECT_EQ(verify(pair_.mint(R"({"alg":"HS256"})", claims_json(NOW))).error(), "verify failed: InvalidAlgorithm");
}

TEST_F(VerifyTokenTest, PayloadMustBeClaims) {
    std::string lacking = R"({"sub":"u","exp":)" + std::to_string(NOW) + "}";
    // The missing field is reported at the closing brace, which is the last character, so the
    // column equals the payload's length.
    EXPECT_EQ(error_of(verify(pair_.mint(lacking))),
              "verify failed: JSON error: missing field `project_id` at line 1 column " + std::to_string(lacking.size()));

    // An explicit null org_id and an absent one both decode to nullopt.
    auto null_org = verify(pair_.mint(R"({"sub":"u","org_id":null,"project_id":"p","exp":)" + std::to_string(NOW) + "}"));
    auto no_org = verify(pair_.mint(R"({"sub":"u","project_id":"p","exp":)" + std::to_string(NOW) + "}"));
    ASSERT_TRUE(null_org && no_org);
    EXPECT_EQ(null_org->org_id, std::nullopt);
    EXPECT_EQ(no_org->org_id, std::nullopt);

    // The empty payload part decodes to zero bytes, which fail as JSON rather than as base64.
    auto not_base64 = verify(pair_.mint(R"({"alg":"ES256"})", "") );
    EXPECT_TRUE(not_base64.error().starts_with("verify failed: JSON error: ")) << not_base64.error();
    // A negative exp fails while the claims are decoded, before the expiry comparison is reached.
    auto negative_exp = verify(pair_.mint(R"({"sub":"u","project_id":"p","exp":-1})"));
    EXPECT_TRUE(negative_exp.error().starts_with("verify failed: JSON error: invalid value: integer `-1`"))
        << negative_exp.error();
}

// Project Wycheproof's ES256 JWS cases through verify_token. Their payloads are not Claims, so a
// token whose signature verifies ends at the payload's JSON error; every other outcome is a
// refusal before the payload is trusted.
TEST(VerifyTokenConformance, WycheproofEs256Jws) {
    std::filesystem::path file = std::filesystem::path(VANTREL_CORPORA_DIR) / "wycheproof" / "json_web_signature_test.json";
    REQUIRE_CORPUS(file, "Wycheproof vectors");
    auto doc = nlohmann::json::parse(std::ifstream(file));
    int run = 0, valid = 0, invalid = 0, mismatches = 0;
    for (const auto& group : doc.at("testGroups")) {
        std::string comment = group.value("comment", "");
        // Only the ES256 groups are exercised, since verify_token refuses every other algorithm.
        if (comment != "es256" && comment != "SpecialCaseEs256") continue;
        const auto& jwk = group.at("public");
        // The uncompressed SEC1 point is the 0x04 prefix followed by the decoded x and y
        // coordinates.
        auto point = "\x04" + decode_base64url(jwk.at("x").get<std::string>()).value() +
                     decode_base64url(jwk.at("y").get<std::string>()).value();
        KeyList keys{EcPublicKey::from_uncompressed_point(point)};
        for (const auto& test : group.at("tests")) {
            ++run;
            std::string jws = test.at("jws");
            bool expect_valid = test.at("result") == "valid";
            (expect_valid ? valid : invalid)++;
            auto result = verify_token(keys, jws, NOW);
            // No corpus payload carries the Claims fields, so every vector must end in an error.
            ASSERT_FALSE(result) << "a Wycheproof payload passed as Claims";
            // What a verified signature leads to: the payload's own decoding failure.
            // (Only for a well-formed ES256 header: a header's JSON error reads the same.)
            std::string past_signature;
            // This rebuilds the exact error a token would give once its signature verified: the
            // payload's Claims decoding error. It is built only when the header decodes to ES256
            // and the token has at least two full stops.
            auto first = jws.find('.'), last = jws.rfind('.');
            auto header = decode_base64url(jws.substr(0, first));
            bool es256_header = header && decode_jwt_header_alg(*header).value_or("") == "ES256";
            if (es256_header && first != std::string::npos && first != last) {
                if (auto payload = decode_base64url(jws.substr(first + 1, last - first - 1))) {
                    if (auto claims = decode_claims(*payload); !claims) past_signature = "verify failed: JSON error: " + claims.error();
                }
            }
            // A vector counts as verified only if verify_token stopped at that post-signature
            // payload error.
            bool verified = !past_signature.empty() && result.error() == past_signature;
            if (verified != expect_valid) {
                ++mismatches;
                ADD_FAILURE() << "tcId " << test.at("tcId") << " (" << test.at("comment") << "): " << result.error();
            }
            // The HMAC-from-EC-key-bytes vector must stop at the algorithm check, not later.
            if (test.at("comment") == "rejectsSymmetryConfusionAttacks_aesKeyFromEcVerificationKeyBytes") {
                EXPECT_EQ(result.error(), "verify failed: InvalidAlgorithm");
            }
            // A signature with r and s both zero must be refused by ECDSA verification itself.
            if (test.at("comment") == "rIsZero_sIsZero") {
                EXPECT_EQ(result.error(), "verify failed: InvalidSignature");
            }
        }
    }
    std::printf("wycheproof jws es256: %d tests run, %d valid, %d invalid, %d mismatches\n", run, valid, invalid, mismatches);
    // This guards against a corpus in which the group filter matches nothing, which would
    // otherwise pass with zero mismatches.
    EXPECT_GT(run, 0);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace vantrel
