/*
 * Tests the strict record decoders declared in records.h by comparing decoded fields and whole
 * error texts exactly. The key-set and token-payload tests check values and the bare "{message} at
 * line l column c" errors. The body tests run every decoder through reply_of, so one table can
 * hold refusals of many record types with their status and reply text. Further tests cover object
 * and array forms, in-place decoding measured against copying decoding, skipped unknown members
 * and trailing bytes, values kept as any JSON, and the nesting budget. The last test checks the
 * refusals that come from the transport and not from decode_body.
 */
#include "json/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// ---- key set and token payload ----

TEST(JwksRecord, DecodesKeysInOrderAndSkipsOtherMembers) {
    // The third key is in array form: its elements fill x, y and kid in declared order, and its
    // null third element leaves kid empty, as the second key's "kid":null does; kty, crv, use and
    // the top-level "extra" are skipped.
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

// Unlike the body replies further down, these errors carry no member path, only the message and
// where it was noticed; an empty input reports column 0.
TEST(JwksRecord, ErrorsCarryMessageAndPositionOnly) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Columns count from 1 at the byte where the fault shows: in the first case column 18 is the
    // "}" that closes the key without a y, and in the duplicate case column 17 is the closing
    // quote of the second "keys", before its value is read.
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

// exp takes the largest u64 value, 18446744073709551615; the unknown members aud and iat are
// skipped.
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

    // The array form fills sub, org_id, project_id and exp in that order; a three-element array is
    // refused in the next test.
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

// ---- request bodies ----

template <class R>
std::string reply_of(std::string_view body) {
    // Turns one decode into "decoded" or "{status} {reply text}", so successes and refusals of
    // different record types compare as plain strings.
    auto decoded = decode_body<R>(body);
    if (decoded) return "decoded";
    return std::to_string(decoded.error().status()) + " " + decoded.error().text();
}

// decode holds a reply_of instantiation, which gives every row the same function-pointer type
// whatever record it tests.
struct BodyCase {
    std::string (*decode)(std::string_view);
    std::string body;
    std::string reply;
};

// SHAPE is the prefix of 422 replies, the well-formed JSON of the wrong shape; SYNTAX is the
// prefix of 400 replies, the JSON that does not parse. Each row adds the decoder's message to one
// of them.
const std::string SHAPE = "422 Failed to deserialize the JSON body into the target type: ";
const std::string SYNTAX = "400 Failed to parse the request body as JSON: ";

// The message is led by the path of the member where the fault lies: "scopes[1]" for an element,
// "[2]" for an element of the array form, "remoteId.a[1]" for a nested one, and "remoteId.?" where
// the fault comes at a key's place. A body with no path, such as a top-level null or 7, is judged
// against the record itself. An extra element in the array form is a syntax error ("trailing
// characters"), while "-0" is a float and so the wrong type for u32.
TEST(BodyRecords, RefusalRepliesCarryPathMessageAndPosition) {
    const BodyCase cases[] = {
        // record checks
        {reply_of<FsWriteB64>, R"({"grant":"g","path":"p"})", SHAPE + "missing field `b64` at line 1 column 24"},
        {reply_of<FsWriteB64>, R"({"grant":5,"path":"p","b64":"x"})",
         SHAPE + "grant: invalid type: integer `5`, expected a string at line 1 column 10"},
        {reply_of<FsWriteB64>, R"({"grant":"a","grant":"b","path":"p","b64":"x"})",
         SHAPE + "duplicate field `grant` at line 1 column 20"},
        // a duplicate is refused before its value is read, even a broken one
        {reply_of<FsWriteB64>, "{\"grant\":\"a\",\"grant\"  :\"\\q", SHAPE + "duplicate field `grant` at line 1 column 22"},
        {reply_of<RevealBody>, R"({"grant":"g","path":null,"path":"p"})", SHAPE + "duplicate field `path` at line 1 column 31"},
        {reply_of<CreateGrant>, R"({"root":"r","scopes":["read",7]})",
         SHAPE + "scopes[1]: invalid type: integer `7`, expected a string at line 1 column 30"},
        {reply_of<CreateGrant>, R"({"root":"r","scopes":"read"})",
         SHAPE + "scopes: invalid type: string \"read\", expected a sequence at line 1 column 27"},
        {reply_of<GitReq>, R"({"grant":"g","op":"log","max_count":-1})",
         SHAPE + "max_count: invalid value: integer `-1`, expected u32 at line 1 column 38"},
        {reply_of<GitReq>, R"({"grant":"g","op":"log","max_count":5000000000})",
         SHAPE + "max_count: invalid value: integer `5000000000`, expected u32 at line 1 column 46"},
        {reply_of<GitReq>, R"({"grant":"g","op":"log","max_count":-0})",
         SHAPE + "max_count: invalid type: floating point `-0.0`, expected u32 at line 1 column 38"},
        {reply_of<LaunchBody>, R"({"grant":"g","project_id":1.5,"dispatch_id":"d"})",
         SHAPE + "project_id: invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
        {reply_of<LaunchBody>, R"({"grant":"g","project_id":-9223372036854775808,"dispatch_id":"d"})",
         SHAPE + "project_id: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 46"},
        {reply_of<FsWrite>, R"({"grant":"g","path":"p","content":"c","mirror":null})",
         SHAPE + "mirror: invalid type: null, expected a boolean at line 1 column 51"},
        {reply_of<FsWrite>, R"({"mirror":"a\"b\\c"})",
         SHAPE + R"(mirror: invalid type: string "a\"b\\c", expected a boolean at line 1 column 19)"},
        {reply_of<RestartReq>, "{\n  \"target\": 7\n}",
         SHAPE + "target: invalid type: integer `7`, expected a string at line 2 column 13"},
        {reply_of<RestartReq>, R"({"Target":"db"})", SHAPE + "missing field `target` at line 1 column 15"},
        // an array or object of the wrong kind is refused at its first byte, unread
        {reply_of<RestartReq>, R"({"target":[1,)", SHAPE + "target: invalid type: sequence, expected a string at line 1 column 10"},
        {reply_of<FsWrite>, "null", SHAPE + "invalid type: null, expected struct FsWrite at line 1 column 4"},
        {reply_of<RestartReq>, "7", SHAPE + "invalid type: integer `7`, expected struct RestartReq at line 1 column 1"},
        // array form
        {reply_of<FsWriteB64>, R"(["g","p"])",
         SHAPE + "invalid length 2, expected struct FsWriteB64 with 3 elements at line 1 column 9"},
        {reply_of<FsWriteB64>, R"(["g","p",5])", SHAPE + "[2]: invalid type: integer `5`, expected a string at line 1 column 10"},
        {reply_of<RevealBody>, R"(["g"])", SHAPE + "invalid length 1, expected struct RevealBody with 2 elements at line 1 column 5"},
        {reply_of<IncidentSent>, "[]", SHAPE + "invalid length 0, expected struct IncidentSent with 1 element at line 1 column 2"},
        {reply_of<RestartReq>, R"(["db","x"])", SYNTAX + "trailing characters at line 1 column 7"},
        {reply_of<RestartReq>, R"(["db",])", SYNTAX + "trailing comma at line 1 column 7"},
        {reply_of<RestartReq>, R"(["db")", SYNTAX + "EOF while parsing a list at line 1 column 5"},
        {reply_of<IncidentSent>, "{}", SHAPE + "missing field `remoteId` at line 1 column 2"},
        // syntax
        {reply_of<CreateGrant>, R"({"root":"r","scopes":["a" "b"]})", SYNTAX + "scopes: expected `,` or `]` at line 1 column 27"},
        {reply_of<RevealBody>, R"({"grant":"g",})", SYNTAX + "trailing comma at line 1 column 14"},
        {reply_of<RevealBody>, R"({"grant":"g" "path":"p"})", SYNTAX + "expected `,` or `}` at line 1 column 14"},
        {reply_of<RevealBody>, R"({"grant" "g"})", SYNTAX + "grant: expected `:` at line 1 column 10"},
        {reply_of<RevealBody>, R"({"grant":"g")", SYNTAX + "EOF while parsing an object at line 1 column 12"},
        {reply_of<RevealBody>, R"({"grant":"g",)", SYNTAX + "EOF while parsing a value at line 1 column 13"},
        {reply_of<RevealBody>, R"({7:1})", SYNTAX + "key must be a string at line 1 column 2"},
        {reply_of<FsWrite>, R"({"content":"abc)", SYNTAX + "content: EOF while parsing a string at line 1 column 15"},
        {reply_of<FsWrite>, "", SYNTAX + "EOF while parsing a value at line 1 column 0"},
        {reply_of<FsWrite>, "\xEF\xBB\xBF{}", SYNTAX + "expected value at line 1 column 1"},
        {reply_of<IncidentSent>, R"({"remoteId":{"a":[1,tru]}})", SYNTAX + "remoteId.a[1]: expected ident at line 1 column 24"},
        {reply_of<IncidentSent>, R"({"remoteId":{"a":1,}})", SYNTAX + "remoteId.?: trailing comma at line 1 column 20"},
        {reply_of<IncidentSent>, R"({"remoteId":1e400})", SYNTAX + "remoteId: number out of range at line 1 column 17"},
        {reply_of<IncidentSent>, R"({"remoteId":01})", SYNTAX + "remoteId: invalid number at line 1 column 14"},
        {reply_of<IncidentSent>, R"({"remoteId":-x})", SYNTAX + "remoteId: invalid number at line 1 column 14"},
        {reply_of<IncidentSent>, R"({"remoteId":1.})", SYNTAX + "remoteId: invalid number at line 1 column 15"},
        // a broken string in a number field is a syntax error, not a type error
        {reply_of<LaunchBody>, R"({"project_id":"ab)", SYNTAX + "project_id: EOF while parsing a string at line 1 column 17"},
        // strings: UTF-8 is judged after the closing quote, other faults where they stand
        {reply_of<RestartReq>, "{\"target\":\"a\xFF\xFE\"}", SYNTAX + "target: invalid unicode code point at line 1 column 15"},
        {reply_of<RestartReq>, "{\"t\xC3\":1}", SYNTAX + "invalid unicode code point at line 1 column 5"},
        {reply_of<RestartReq>, "{\"target\":\"a\x01\"}", SYNTAX + "target: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {reply_of<RestartReq>, R"({"target":"\x"})", SYNTAX + "target: invalid escape at line 1 column 13"},
        {reply_of<RestartReq>, R"({"target":"\u12G4"})", SYNTAX + "target: invalid escape at line 1 column 17"},
        {reply_of<RestartReq>, R"({"target":"\udc00"})", SYNTAX + "target: lone leading surrogate in hex escape at line 1 column 17"},
        {reply_of<RestartReq>, R"({"target":"\ud800\u0041"})", SYNTAX + "target: lone leading surrogate in hex escape at line 1 column 23"},
        {reply_of<RestartReq>, R"({"target":"\ud800x"})", SYNTAX + "target: unexpected end of hex escape at line 1 column 18"},
        {reply_of<RestartReq>, R"({"target":"\ud800\n"})", SYNTAX + "target: unexpected end of hex escape at line 1 column 19"},
        // values under unknown keys are checked, with the key as their path
        {reply_of<RestartReq>, R"({"target":"db","x":[1,}})", SYNTAX + "x: expected value at line 1 column 23"},
        {reply_of<RestartReq>, R"({"target":"db","x":[1,]})", SYNTAX + "x: trailing comma at line 1 column 23"},
        {reply_of<RestartReq>, R"({"target":"db","x":{"a" 1}})", SYNTAX + "x: expected `:` at line 1 column 25"},
        {reply_of<RestartReq>, "{\"x\":[\"\xC0\"],\"target\":\"db\"}", SYNTAX + "x: invalid unicode code point at line 1 column 9"},
        {reply_of<RestartReq>, R"({"x":[[[[{"y":nul}]]]],"target":"db"})", SYNTAX + "x: expected ident at line 1 column 18"},
    };
    // Each failure message shows the body, so a mismatch names the row it came from.
    for (const BodyCase& c : cases) EXPECT_EQ(c.decode(c.body), c.reply) << c.body;
}

TEST(BodyRecords, DecodesObjectAndArrayForms) {
    auto write = decode_body<FsWrite>(R"({"grant":"g","path":"a/b","content":"x\ny\"\u00e9\ud83d\ude00/\/","mirror":true})");
    ASSERT_TRUE(write) << write.error().text();
    EXPECT_EQ(write->grant, "g");
    EXPECT_EQ(write->path, "a/b");
    EXPECT_EQ(write->content, "x\ny\"\xC3\xA9\xF0\x9F\x98\x80//");
    EXPECT_TRUE(write->mirror);

    // A three-element array leaves mirror at its default of false, just as an object without
    // "mirror" does.
    auto short_write = decode_body<FsWrite>(R"(["g","p","c"])");
    ASSERT_TRUE(short_write);
    EXPECT_FALSE(short_write->mirror);
    auto no_mirror = decode_body<FsWrite>(R"({"grant":"g","path":"p","content":""})");
    ASSERT_TRUE(no_mirror);
    EXPECT_FALSE(no_mirror->mirror);
    EXPECT_EQ(no_mirror->content, "");

    // An explicit null, a missing member, and an array without the third element all leave
    // max_count empty.
    for (const char* body : {R"({"grant":"g","op":"log","max_count":null})", R"({"grant":"g","op":"log"})", R"(["g","log"])"}) {
        auto git = decode_body<GitReq>(body);
        ASSERT_TRUE(git) << body;
        EXPECT_FALSE(git->max_count) << body;
    }
    // 4294967295 is the largest u32 and is kept; 5000000000 was refused above.
    auto git = decode_body<GitReq>(R"(["g","log",4294967295])");
    ASSERT_TRUE(git);
    EXPECT_EQ(git->max_count, 4294967295u);

    auto launch = decode_body<LaunchBody>(R"({"grant":"g","project_id":7,"dispatch_id":"d"})");
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->project_id, 7u);
    EXPECT_FALSE(launch->launch_token);
    EXPECT_FALSE(launch->api_base);
    // The largest u64 is kept as project_id; the fourth element fills launch_token and api_base
    // stays empty.
    auto launch_array = decode_body<LaunchBody>(R"(["g",18446744073709551615,"d","t"])");
    ASSERT_TRUE(launch_array);
    EXPECT_EQ(launch_array->project_id, 18446744073709551615u);
    EXPECT_EQ(launch_array->launch_token, "t");
    EXPECT_FALSE(launch_array->api_base);

    auto reveal = decode_body<RevealBody>(R"(["g",null])");
    ASSERT_TRUE(reveal);
    EXPECT_FALSE(reveal->path);
    auto reveal_obj = decode_body<RevealBody>(R"({"grant":"g"})");
    ASSERT_TRUE(reveal_obj);
    EXPECT_FALSE(reveal_obj->path);

    // Members may come in any order; the JSON "\\" becomes one backslash in root.
    auto grant = decode_body<CreateGrant>(R"({"scopes":["read","git"],"root":"C:\\x"})");
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->root, "C:\\x");
    EXPECT_EQ(grant->scopes, (std::vector<std::string>{"read", "git"}));

    // Joining the four fields as "abcd" shows each value reached its own member even though the
    // body lists them out of order.
    auto move = decode_body<FsMove>(R"({"to_path":"d","from_grant":"a","to_grant":"c","from_path":"b"})");
    ASSERT_TRUE(move);
    EXPECT_EQ(move->from_grant + move->from_path + move->to_grant + move->to_path, "abcd");
}

// Decoding in place must give what the copying decode gives, leave the contents inside the body
// (no copy), and report errors at the positions of the bytes as sent, even after escapes that
// shrink a content ahead of the fault.
TEST(BodyRecords, InPlaceDecodingMatchesCopyingDecoding) {
    std::string body = R"({"grant":"g","path":"a/b","content":"x\ny\"\u00e9\ud83d\ude00/\/\t\\","mirror":true})";
    auto copied = decode_body<FsWrite>(body);
    auto placed = decode_body_in_place<FsWrite>(body);
    ASSERT_TRUE(copied && placed);
    EXPECT_EQ(placed->content, "x\ny\"\xC3\xA9\xF0\x9F\x98\x80//\t\\");
    EXPECT_EQ(placed->content, copied->content.view());
    // The content's bytes lie strictly inside body's buffer, so they were decoded where they
    // arrived and not copied out.
    EXPECT_TRUE(placed->content.data() > body.data() && placed->content.data() < body.data() + body.size());
    EXPECT_EQ(placed->grant, "g");
    EXPECT_TRUE(placed->mirror);

    std::string plain = R"(["g","p","just text"])";
    auto plain_write = decode_body_in_place<FsWrite>(plain);
    ASSERT_TRUE(plain_write);
    EXPECT_EQ(plain_write->content, "just text");
    // Offset 10 is the first byte after the quote that opens "just text"; with no escapes the
    // content starts where it was sent.
    EXPECT_EQ(plain_write->content.data(), plain.data() + 10);

    std::string b64 = R"({"grant":"g","path":"p","b64":"Zm9v\/w=="})";
    auto b64_body = decode_body_in_place<FsWriteB64>(b64);
    ASSERT_TRUE(b64_body);
    // The b64 text is decoded in place too, with \/ becoming "/".
    EXPECT_EQ(b64_body->b64, "Zm9v/w==");

    for (std::string bad : {std::string("{\"content\":\"a\\nb\\nc\\n\",\n\"grant\":1}"),
                            std::string("{\"content\":\"a\\n\\u0041\", \"grant\":\"g\",\"path\":\"p\",\"grant\":\"h\"}"),
                            std::string("{\"content\":\"\\n\\n\",\"path\":\"\\q\"}")}) {
        const std::string original = bad;
        auto expected = decode_body<FsWrite>(bad);
        auto got = decode_body_in_place<FsWrite>(bad);
        ASSERT_FALSE(expected) << original;
        ASSERT_FALSE(got) << original;
        EXPECT_EQ(got.error().text(), expected.error().text()) << original;
        // A refused body has to come back byte for byte as sent, so no decoded bytes written in
        // place may be left behind on failure.
        EXPECT_EQ(bad, original) << "a refused body is left as it came";
    }
}

TEST(BodyRecords, SkipsUnknownMembersAndIgnoresTrailingBytes) {
    // Leading whitespace is accepted, and bytes after the top-level object, here "xyz" and " ]",
    // are ignored; the array form refuses an extra element, as the table above shows.
    for (const char* body : {R"({"target":"db","extra":[1,{"x":null}]})", R"({"target":"db"}xyz)", " \t\r\n{\"target\":\"db\"} ]"}) {
        auto restart = decode_body<RestartReq>(body);
        ASSERT_TRUE(restart) << body << " " << restart.error().text();
        EXPECT_EQ(restart->target, "db");
    }
    // Unknown values nest without using the depth budget.
    const std::string deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"target\":\"db\"}";
    EXPECT_TRUE(decode_body<RestartReq>(deep));
}

TEST(BodyRecords, KeepsAnyJsonValue) {
    auto null_id = decode_body<IncidentSent>(R"({"remoteId":null})");
    ASSERT_TRUE(null_id);
    EXPECT_TRUE(null_id->remoteId.is_null());

    auto value = decode_body<IncidentSent>(
        R"({"remoteId":{"b":[1,-2,2.5,-0,18446744073709551615,1e2,true,"s\u0000"],"a":{},"a":{"z":null}}})");
    ASSERT_TRUE(value) << value.error().text();
    const nlohmann::json& id = value->remoteId;
    EXPECT_EQ(id["a"], nlohmann::json({{"z", nullptr}}));  // a repeated key keeps the last value
    const auto& b = id["b"];
    EXPECT_TRUE(b[0].is_number_unsigned());
    EXPECT_TRUE(b[1].is_number_integer());
    EXPECT_EQ(b[1].get<int>(), -2);
    EXPECT_EQ(b[2].get<double>(), 2.5);
    EXPECT_TRUE(b[3].is_number_float());
    EXPECT_TRUE(std::signbit(b[3].get<double>()));
    EXPECT_EQ(b[4].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(b[5].is_number_float());
    EXPECT_EQ(b[7].get<std::string>(), std::string("s\0", 2));
}

TEST(BodyRecords, NestingBudgetAllows127Levels) {
    // With levels 127 the body is the outer object plus 126 nested arrays, 127 levels in all.
    auto body_of_depth = [](int levels) {
        // the body's own object is the first level
        return "{\"remoteId\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(decode_body<IncidentSent>(body_of_depth(127)));
    auto refused = decode_body<IncidentSent>(body_of_depth(128));
    ASSERT_FALSE(refused);
    std::string path = "remoteId";
    // The refused body has 127 "[", and the last of them is the 128th level; it is element 0 of
    // the 126th array, so the path carries 126 "[0]". Its column is 12 for the '{"remoteId":'
    // prefix plus 127, which gives 139.
    for (int i = 0; i < 126; ++i) path += "[0]";
    EXPECT_EQ(refused.error().text(), "Failed to parse the request body as JSON: " + path +
                                          ": recursion limit exceeded at line 1 column " + std::to_string(12 + 127));
    EXPECT_EQ(refused.error().status(), 400u);
}

// These three kinds come from reading the request, not from decode_body: 415 for a non-JSON
// content type, 413 for a body over the limit, and 400 with the transport's detail for an
// unreadable body.
TEST(BodyRefusal, TransportRepliesFollowTheTable) {
    const BodyRefusal not_json{BodyRefusal::Kind::NotJson, ""};
    const BodyRefusal too_large{BodyRefusal::Kind::TooLarge, ""};
    const BodyRefusal unreadable{BodyRefusal::Kind::Unreadable, "eof"};
    EXPECT_EQ(not_json.status(), 415u);
    EXPECT_EQ(not_json.text(), "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(too_large.status(), 413u);
    EXPECT_EQ(too_large.text(), "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(unreadable.status(), 400u);
    EXPECT_EQ(unreadable.text(), "Failed to buffer the request body: eof");
}

}  // namespace
}  // namespace vantrel
