/*
 * Checks decode_query from a request target down to a reply, using FsQuery and TailQuery. Refusals
 * are rendered as status and text and must name the field but give no position. Accepted targets
 * must have their form-encoded names and values decoded.
 */
#include "json/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

// Collapses a result to one comparable string: "decoded", or the refusal's status and text joined
// by a space.
template <class R>
std::string query_reply(std::string_view target) {
    auto decoded = decode_query<R>(target);
    if (decoded) return "decoded";
    return std::to_string(decoded.error().status()) + " " + decoded.error().text();
}

TEST(QueryRecords, RefusalsNameTheFieldWithoutPosition) {
    struct Case {
        std::string (*decode)(std::string_view);
        const char* target;
        const char* reply;
    };
    // "+25" is refused because the literal "+" decodes to a space. "%2B" alone is a bare sign,
    // which parse_u32 refuses as a lone "+". In "99999999999x", digits are checked left to right,
    // and the overflow past UINT32_MAX comes before the "x" is reached.
    const Case cases[] = {
        {query_reply<FsQuery>, "/v1/fs/read?grant=g", "400 Failed to deserialize query string: missing field `path`"},
        {query_reply<FsQuery>, "/v1/fs/read", "400 Failed to deserialize query string: missing field `grant`"},
        {query_reply<FsQuery>, "/v1/fs/read?grant=a&grant=b&path=p", "400 Failed to deserialize query string: duplicate field `grant`"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=", "400 Failed to deserialize query string: cannot parse integer from empty string"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=-1", "400 Failed to deserialize query string: invalid digit found in string"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=abc", "400 Failed to deserialize query string: invalid digit found in string"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=+25", "400 Failed to deserialize query string: invalid digit found in string"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=%2B", "400 Failed to deserialize query string: invalid digit found in string"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=4294967296", "400 Failed to deserialize query string: number too large to fit in target type"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=99999999999x", "400 Failed to deserialize query string: number too large to fit in target type"},
        {query_reply<TailQuery>, "/v1/sidecar/log?tail=1&tail=2", "400 Failed to deserialize query string: duplicate field `tail`"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.decode(c.target), c.reply) << c.target;
}

TEST(QueryRecords, DecodesFormEncodedPairs) {
    auto q = decode_query<FsQuery>("/v1/fs/read?path=a+b%2Fc&grant=g&x=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->path, "a b/c");
    EXPECT_EQ(q->grant, "g");

    // Empty pairs from "&&" and the unknown "x" are ignored, and "grant" without "=" gets an empty
    // value. Broken percent escapes stay literal, while bytes that are not valid UTF-8 each become
    // U+FFFD.
    auto odd = decode_query<FsQuery>("/x?&&grant&path=%zz%4%e2%82%ac%ff%e2%82=&x");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->grant, "");
    EXPECT_EQ(odd->path, "%zz%4\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD=");

    // Names are percent-decoded too, so "gr%61nt" fills grant.
    auto named = decode_query<FsQuery>("/x?gr%61nt=g&path=%2B");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->grant, "g");
    EXPECT_EQ(named->path, "+");

    // A literal "+" is a space in a form-encoded value; the sign is written %2B.
    auto tail = decode_query<TailQuery>("/v1/sidecar/log?tail=%2B25");
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->tail, 25u);
    // Leading zeros are accepted. 4294967295 is UINT32_MAX, the largest value taken, while
    // 4294967296 is refused above.
    auto max = decode_query<TailQuery>("/v1/sidecar/log?tail=0004294967295");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->tail, 4294967295u);
    // tail is optional, so a target with no query decodes and leaves it empty.
    auto none = decode_query<TailQuery>("/v1/sidecar/log");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->tail);
}

}  // namespace
}  // namespace vantrel
