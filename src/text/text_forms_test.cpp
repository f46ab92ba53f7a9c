/*
 * Checks the text forms against fixed expected strings: the debug escapes, quoting only when a
 * control is present, counting by characters, and cutting at a character boundary with the mark.
 */
#include "text/text_forms.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(DebugQuoted, EscapesLikeTheDebugFormOfAText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "\"plain text\""},
        {std::string("q\"b\\t\tr\rn\nz\0", 12), R"("q\"b\\t\tr\rn\nz\0")"},
        {"'single'", "\"'single'\""},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},
        {"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8", R"("\u{a0}\u{200b}\u{2028}")"},
        {"a\xff", "\"a\xef\xbf\xbd\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted);
    EXPECT_EQ(debug_list({"wt", "a \"b\"", ""}), R"(["wt", "a \"b\"", ""])");
    EXPECT_EQ(debug_list({}), "[]");
}

TEST(PlainOrQuoted, QuotesOnlyATextThatHoldsAControlCharacter) {
    // Backslashes and double quotes alone do not count as control characters, so the path stays
    // unquoted.
    EXPECT_EQ(plain_or_quoted("C:\\Users\\ann \"x\".md"), "C:\\Users\\ann \"x\".md");
    EXPECT_EQ(plain_or_quoted("all\n1 PANIC"), R"("all\n1 PANIC")");
    EXPECT_EQ(plain_or_quoted("a\xE2\x80\xA8" "b"), R"("a\u{2028}b")");
}

TEST(FirstChars, CountsCharactersNotBytes) {
    EXPECT_EQ(first_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(first_chars("abc", 300), "abc");
    EXPECT_EQ(first_chars("abc", 0), "");
}

TEST(CutToBytes, CutsAtACharacterBoundaryAndMarksTheCut) {
    EXPECT_EQ(cut_to_bytes("abc", 3), "abc");
    EXPECT_EQ(cut_to_bytes("abcd", 3), "abc\xe2\x80\xa6[cut]");
    EXPECT_EQ(cut_to_bytes("a\xe2\x82\xac", 3), "a\xe2\x80\xa6[cut]");  // not half of the euro sign
    EXPECT_EQ(cut_to_bytes("\xe2\x82\xac\xe2\x82\xac", 3), "\xe2\x82\xac\xe2\x80\xa6[cut]");
    // A limit of 0 keeps no bytes of the text, only the mark.
    EXPECT_EQ(cut_to_bytes("abc", 0), "\xe2\x80\xa6[cut]");
}

}  // namespace
}  // namespace vantrel
