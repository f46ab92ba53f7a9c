#include "json/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// ---- key set and token payload ----

TEST(JwksRecord, DecodesKeysInOrderAndSkipsOtherMembers) {
    auto jwks = decode_jwks(
        R"({"keys":[{"kty":"RSA","crv":"P-256","x":"AA","y":"BB","kid":"k1","use":"sig"},)"
        R"({"x":"CC","y":"DD","kid":null},["EE","FF",null]],"extra":{"a":[1,2]}})");
    ASSERT_TRUE(jwks) << jwks.error();
    ASSERT_EQ(jwks->keys.size(), 3u);
    EXPECT_EQ(jwks->keys[0].x, "AA");
    EXPECT_EQ(jwks->keys[0].y, "BB");
    EXPECT_EQ(jwks->keys[0].kid, "k1");
    EXPECT_EQ(jwks->keys[1].x, "CC");
    EXPECT_FALSE(jwks->keys[1].kid);
    EXPECT_EQ(jwks->keys[2].y, "FF");
    EXPECT_FALSE(jwks->keys[2].kid);
}

TEST(JwksRecord, ErrorsCarryMessageAndPositionOnly) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"keys":[{"x":"a"}]})", "missing field `y` at line 1 column 18"},
        {R"({"keys":[{"x":"a","y":5}]})", "invalid type: integer `5`, expected a string at line 1 column 23"},
        {R"({"keys":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
        {R"({"keys":[7]})", "invalid type: integer `7`, expected struct Jwk at line 1 column 10"},
        {R"({"keys":[["a","b"]]})", "invalid length 2, expected struct Jwk with 3 elements at line 1 column 18"},
        {R"([])", "invalid length 0, expected struct Jwks with 1 element at line 1 column 2"},
        {R"({})", "missing field `keys` at line 1 column 2"},
        {R"({"keys":[],"keys":[]})", "duplicate field `keys` at line 1 column 17"},
        {R"(<html>)", "expected value at line 1 column 1"},
        {R"("keys")", "invalid type: string \"keys\", expected struct Jwks at line 1 column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        auto jwks = decode_jwks(c.json);
        ASSERT_FALSE(jwks) << c.json;
        EXPECT_EQ(jwks.error(), c.error) << c.json;
    }
}

TEST(ClaimsRecord, DecodesPayloadAndTreatsNullOrgAsAbsent) {
    auto claims = decode_claims(
        R"({"sub":"u1","org_id":null,"project_id":"p1","exp":18446744073709551615,"aud":"vantrel-bridge","iat":1})");
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->sub, "u1");
    EXPECT_FALSE(claims->org_id);
    EXPECT_EQ(claims->project_id, "p1");
    EXPECT_EQ(claims->exp, 18446744073709551615u);

    auto without = decode_claims(R"({"sub":"u","project_id":"p","exp":5})");
    ASSERT_TRUE(without) << without.error();
    EXPECT_FALSE(without->org_id);

    auto with = decode_claims(R"({"sub":"u","org_id":"o","project_id":"p","exp":5})");
    ASSERT_TRUE(with) << with.error();
    EXPECT_EQ(with->org_id, "o");

    auto positional = decode_claims(R"(["u","o","p",9])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->project_id, "p");
    EXPECT_EQ(positional->exp, 9u);
}

TEST(ClaimsRecord, RefusesMalformedPayloads) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {R"({"sub":"u","exp":1})", "missing field `project_id` at line 1 column 19"},
        {R"({"sub":"u","project_id":"p","exp":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 36"},
        {R"({"sub":"u","project_id":"p","exp":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
        {R"({"sub":"u","project_id":"p","exp":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 37"},
        {R"({"sub":"u","project_id":"p","exp":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 54"},
        {R"({"sub":"u","project_id":"p","exp":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 37"},
        {R"(["u","o","p"])", "invalid length 3, expected struct Claims with 4 elements at line 1 column 13"},
        {R"({"sub":"u","sub":"v"})", "duplicate field `sub` at line 1 column 16"},
        {"{\"sub\":\"u\"\n ,\"project_id\" 1}", "expected `:` at line 2 column 16"},
    };
    for (const Case& c : cases) {
        auto claims = decode_claims(c.json);
        ASSERT_FALSE(claims) << c.json;
        EXPECT_EQ(claims.error(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace vantrel
