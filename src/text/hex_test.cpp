/*
 * Checks hex pairs, including NUL and 0xFF, and percent-encoding of reserved, unreserved,
 * multibyte and empty input.
 */
#include "text/hex.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Hex, LowercasePairsAndPercentEncoding) {
    // The explicit length keeps the leading NUL in the string.
    EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(hex_lower(""), "");
    const std::pair<std::string, std::string> cases[] = {
        {"Az09-._~", "Az09-._~"}, {"a b/c", "a%20b%2Fc"}, {"%?#@:", "%25%3F%23%40%3A"}, {"\xc3\xa9", "%C3%A9"}, {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

}  // namespace
}  // namespace vantrel
