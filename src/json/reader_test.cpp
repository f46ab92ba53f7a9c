/*
 * Tests drive the reader only through its public entry points: `decode` with records declared
 * here, `decode_any` for lone values and `decode_document` for whole documents. Each `Codec`
 * specialisation in `json` lets a field of that type be read. `Codec<Point>` has to be declared
 * before `shape_record`, because reading `std::vector<Point>` reaches `Codec<Point>::read`. Most
 * tests check the exact category, path, message and column of an error, so a change to error
 * positions shows up here.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

// A record declared outside the bridge's own list, as a caller of the reader would.
struct Header {
    std::string alg;
    std::optional<std::string> typ;
};
// `typ` is Optional, so it may be absent or `null` (both leave it empty), while `alg` is required.
const json::Record<Header> header_record{"Header",
                                         {json::field<&Header::alg>("alg"),
                                          json::field<&Header::typ>("typ", json::Presence::Optional)}};

enum class Alg { ES256, HS256 };

// `alg` starts as ES256 and changes only when a decode succeeds.
struct Signed {
    Alg alg = Alg::ES256;
};

// `flag` starts as true and stays true whenever the Defaulted field is not read.
struct Point {
    std::uint32_t x = 0;
    bool flag = true;
};
// The array form takes the fields by position: `[2,false]` sets x=2 and flag=false, and `[3]`
// leaves flag true because a Defaulted field may be missing from the end.
const json::Record<Point> point_record{"Point",
                                       {json::field<&Point::x>("x"),
                                        json::field<&Point::flag>("flag", json::Presence::Defaulted)}};

struct Shape {
    std::vector<Point> points;
};

}  // namespace

namespace json {
// A word from a fixed set, refused after the string like any wrong value.
template <>
struct Codec<Alg> {
    // Reads any string first and only then checks it against the fixed set, so a non-string value
    // fails inside `read_string`. An unknown word goes to `reject_value`, which makes a Data error
    // positioned after the string: in `{"alg":"none"}` that is the closing quote at column 13.
    static bool read(Reader& reader, Alg& out) {
        std::string word;
        if (!reader.read_string(word)) return false;
        if (word == "ES256") out = Alg::ES256;
        else if (word == "HS256") out = Alg::HS256;
        else return reader.reject_value("unknown variant `" + word + "`, expected one of `ES256`, `HS256`");
        return true;
    }
};
template <>
struct Codec<Point> {
    // Going through `read_record` lets a Point be given as an object or as a positional array.
    static bool read(Reader& reader, Point& out) { return reader.read_record(point_record, out); }
};
}  // namespace json

namespace {

// Declared after `Codec<Point>` so the field's reader sees that specialisation.
const json::Record<Shape> shape_record{"Shape", {json::field<&Shape::points>("points")}};

TEST(JsonReader, DeclaredRecordDecodesAndReportsPositionedErrors) {
    // The members come in a different order from the declaration, and the unknown `kid` is
    // skipped.
    auto header = json::decode(header_record, R"({"typ":"JWT","alg":"ES256","kid":"k"})");
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(header->alg, "ES256");
    EXPECT_EQ(header->typ, "JWT");

    auto missing = json::decode(header_record, R"({"typ":null})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category, json::DecodeError::Category::Data);
    // Column 12 is the closing brace of the 12-character object: a missing field is found only
    // once the whole object has been read.
    EXPECT_EQ(missing.error().positioned(), "missing field `alg` at line 1 column 12");

    auto broken = json::decode(header_record, "{\"alg\":\n\"ES\\u00\"}");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().category, json::DecodeError::Category::Syntax);
    // The escape fails inside the value of `alg`, so the path is `alg` even though the error is
    // Syntax, and `text()` puts that path in front of `positioned()`.
    EXPECT_EQ(broken.error().path(), "alg");
    EXPECT_EQ(broken.error().positioned(), "invalid escape at line 2 column 9");
    EXPECT_EQ(broken.error().text(), "alg: invalid escape at line 2 column 9");
}

TEST(JsonReader, CodecsCanRefuseValuesOfTheRightKind) {
    const json::Record<Signed> record{"Signed", {json::field<&Signed::alg>("alg")}};
    auto ok = json::decode(record, R"({"alg":"HS256"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->alg, Alg::HS256);
    auto bad = json::decode(record, R"({"alg":"none"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().category, json::DecodeError::Category::Data);
    EXPECT_EQ(bad.error().text(), "alg: unknown variant `none`, expected one of `ES256`, `HS256` at line 1 column 13");
}

TEST(JsonReader, NestedRecordsCarryTheirPathAndDefaults) {
    // Object form, full array form and short array form are mixed in one list.
    auto shape = json::decode(shape_record, R"({"points":[{"x":1},[2,false],[3]]})");
    ASSERT_TRUE(shape) << shape.error().text();
    ASSERT_EQ(shape->points.size(), 3u);
    EXPECT_TRUE(shape->points[0].flag);
    EXPECT_FALSE(shape->points[1].flag);
    EXPECT_EQ(shape->points[2].x, 3u);

    auto bad = json::decode(shape_record, R"({"points":[{"x":1},{"x":true}]})");
    ASSERT_FALSE(bad);
    // The path joins the list index and the member name, and column 28 is the final `e` of `true`,
    // the end of the refused value.
    EXPECT_EQ(bad.error().text(), "points[1].x: invalid type: boolean `true`, expected u32 at line 1 column 28");

    auto missing = json::decode(shape_record, "{\"points\":[\n{}]}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "points[0]: missing field `x` at line 2 column 2");
}

TEST(JsonReader, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        const char* dump;
    };
    // Integers within the int64 or uint64 range stay integers, and one step past either end
    // becomes a double. `-0` and every value with a fraction or exponent are doubles; underflow
    // keeps its sign as zero.
    const Case cases[] = {
        {"0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-0", "-0.0"},
        {"1E2", "100.0"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        {"0e99999999999999999999", "0.0"},
        {"1e-99999999999999999999", "0.0"},
        {"123.456e-2", "1.23456"},
    };
    for (const Case& c : cases) {
        auto value = json::decode_any(c.text);
        ASSERT_TRUE(value) << c.text << " " << value.error().text();
        EXPECT_EQ(value->dump(), c.dump) << c.text;
    }
    for (const char* text : {"1e309", "-1e309", "1e99999999999", "123456789e2147483647"}) {
        auto value = json::decode_any(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error().message, "number out of range") << text;
    }
    // An exponent beyond any double stops the reading where it overflows.
    EXPECT_EQ(json::decode_any("[1e99999999999]").error().positioned(),
              "number out of range at line 1 column 13");
}

TEST(JsonReader, LongStringsWithAndWithoutEscapes) {
    std::string plain(100000, 'a');
    plain[500] = '\xC3';
    plain[501] = '\xA9';
    auto value = json::decode_any("\"" + plain + "\"");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->get<std::string>(), plain);

    std::string escaped = plain;
    // Inserting at 70000 before inserting at 3 keeps the first index counted in `plain`'s own
    // bytes. The second insert puts the escaped pair `\\` and `\"` in front of byte 3.
    escaped.insert(70000, "\\n");
    escaped.insert(3, "\\\\\\\"");
    auto decoded = json::decode_any("\"" + escaped + "\"");
    ASSERT_TRUE(decoded);
    // Built by concatenation: GCC 12 sees a false overlap in two inserts into one string.
    const std::string expected =
        plain.substr(0, 3) + "\\\"" + plain.substr(3, 70000 - 3) + "\n" + plain.substr(70000);
    EXPECT_EQ(decoded->get<std::string>(), expected);

    // Invalid UTF-8 far from the end is still reported after the closing quote.
    std::string bad = plain;
    bad[10] = '\xFF';
    auto refused = json::decode_any("\"" + bad + "\"");
    ASSERT_FALSE(refused);
    // The opening quote plus 100000 bytes puts the closing quote at column 100002.
    EXPECT_EQ(refused.error().positioned(), "invalid unicode code point at line 1 column 100002");
}

TEST(JsonReader, DocumentAllowsOnlyWhiteSpaceAfterItsValue) {
    EXPECT_EQ(json::decode_document(" {\"a\": [1]}\r\n\t ").value(), (nlohmann::json{{"a", {1}}}));
    EXPECT_EQ(json::decode_document("null").value(), nullptr);
    // Column 4 is the `x`, the first byte that is not white space after the value.
    EXPECT_EQ(json::decode_document("{} x").error().positioned(), "trailing characters at line 1 column 4");
    EXPECT_EQ(json::decode_document("1 2").error().positioned(), "trailing characters at line 1 column 3");
    // An empty document fails at column 0, before any byte.
    EXPECT_EQ(json::decode_document("").error().positioned(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace vantrel
