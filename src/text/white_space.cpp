/*
 * Trims and splits UTF-8 at ICU White_Space characters, stepping one code point at a time with
 * ICU's U8_NEXT and U8_PREV and returning views into the caller's text; trim_white trims the
 * start, then the end of what remains.
 */
#include "text/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vantrel {

namespace {

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_white_start(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        // U8_NEXT moves i past the character, so at keeps where it began.
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (!is_white(c)) return text.substr(static_cast<std::size_t>(at));
    }
    return {};
}

std::string_view trim_white_end(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(text.size());
    while (i > 0) {
        // U8_PREV moves i back to the last character's start, so end keeps where the kept text
        // stops: "ab  " gives end 2.
        std::int32_t end = i;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        if (!is_white(c)) return text.substr(0, static_cast<std::size_t>(end));
    }
    return {};
}

std::string_view trim_white(std::string_view text) { return trim_white_end(trim_white_start(text)); }

std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> tokens;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    // token_start is -1 between tokens, so a run of white closes at most one token and yields no
    // empty ones.
    std::int32_t i = 0, token_start = -1;
    while (i < n) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (is_white(c)) {
            if (token_start >= 0) tokens.push_back(text.substr(token_start, at - token_start));
            token_start = -1;
        } else if (token_start < 0) {
            token_start = at;
        }
    }
    if (token_start >= 0) tokens.push_back(text.substr(token_start));
    return tokens;
}

}  // namespace vantrel
