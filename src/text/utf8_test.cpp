#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
namespace {

// Short texts and long ones take different validators; both must agree with the standard's
// well-formedness wherever the sequence stands (start, end, across a block boundary).
TEST(Utf8, ValidityOfShortAndLongTextsAgrees) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xC0\x80", false},              // overlong NUL
        {"\xE0\x9F\xBF", false},          // overlong three-byte form
        {"\xED\xA0\x80", false},          // a surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                  // a lone continuation byte
        {"\xE2\x82", false},              // cut short
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << "short: " << c.bytes;
        for (std::size_t at : {0u, 63u, 300u, 997u}) {
            std::string text(1000, 'a');
            text.replace(at, c.bytes.size(), c.bytes);
            EXPECT_EQ(is_valid_utf8(text), c.valid) << "at " << at << ": " << c.bytes;
        }
        // A sequence cut off by the end of a long text.
        std::string tail(999, 'a');
        tail += c.bytes.substr(0, 1);
        EXPECT_EQ(is_valid_utf8(tail), static_cast<unsigned char>(c.bytes[0]) < 0x80) << c.bytes;
    }
}

// Against the lossy conversion, which steps through the bytes on its own: text that it leaves
// unchanged is exactly the valid text.
TEST(Utf8, LongValidationMatchesLossyConversionOnMixedBytes) {
    std::uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1664525 + 1013904223;
        return seed >> 24;
    };
    for (int round = 0; round < 200; ++round) {
        std::string text;
        while (text.size() < 700) {
            const auto pick = next() % 8;
            if (pick < 5) text += static_cast<char>('a' + next() % 26);
            else if (pick == 5) text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
            else if (round % 3 != 0) text += static_cast<char>(next());  // some rounds stay valid
        }
        EXPECT_EQ(is_valid_utf8(text), utf8_lossy(text) == text) << "round " << round;
    }
}

// A text checked in pieces stops before a character its piece cuts, and only there.
TEST(Utf8, WholePrefixEndsBeforeACutCharacterOnly) {
    const struct {
        std::string bytes;
        std::size_t whole;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3", 1},                  // two-byte lead alone
        {"a\xC3\xA9", 3},              // complete
        {"a\xE2\x82", 1},              // three-byte, one continuation short
        {"a\xE2\x82\xAC", 4},
        {"a\xF0\x9F\x98", 1},          // four-byte, one short
        {"a\xF0\x9F", 1},
        {"a\xF0", 1},
        {"a\xF0\x9F\x98\x80", 5},
        {"\x80\x80\x80", 3},           // stray continuations: for the validator to refuse
        {"a\xFF", 1},                  // never valid: carried, and refused with what follows
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_whole_prefix(c.bytes), c.whole) << c.bytes.size();
}

// A text checked in two parts, as a large file's first reading splits it between threads: the
// first part's whole prefix, its unfinished end joined to the continuation bytes the second
// begins with, and the rest of the second are all valid exactly when the whole text is, wherever
// it is split.
TEST(Utf8, CheckedInPartsAgreesWithTheWhole) {
    const std::string valid = "a\xC3\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80" "c";
    std::vector<std::string> texts = {valid};
    for (std::string_view bad : {"\x80", "\x80\x80\x80\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF",
                                 "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xC3\xA9\xA9"}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{4}, valid.size()})
            texts.push_back(valid.substr(0, at) + std::string(bad) + valid.substr(at));
    }
    for (const auto& text : texts) {
        for (std::size_t split = 0; split <= text.size(); ++split) {
            const std::string_view first = std::string_view(text).substr(0, split);
            const std::string_view second = std::string_view(text).substr(split);
            const std::size_t whole = utf8_whole_prefix(first), continued = utf8_continued_prefix(second);
            const bool parts = is_valid_utf8(first.substr(0, whole)) &&
                               is_valid_utf8(std::string(first.substr(whole)) + std::string(second.substr(0, continued))) &&
                               is_valid_utf8(second.substr(continued));
            EXPECT_EQ(parts, is_valid_utf8(text)) << ::testing::PrintToString(text) << " split at " << split;
        }
    }
}

}  // namespace
}  // namespace vantrel
