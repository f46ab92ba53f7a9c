// UTF-8 as every layer checks and repairs it: the well-formed sequences of the Unicode standard
// (no overlong forms, no surrogates, nothing above U+10FFFF). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

// One step through UTF-8 bytes at a non-ASCII byte: a well-formed sequence (`valid`, `length`
// 2 to 4), or the maximal ill-formed part that starts there (`length` 1 to 3), which the lossy
// conversion replaces by one U+FFFD.
struct Utf8Step {
    std::size_t length = 1;
    bool valid = false;
};

// The step at p[i], i < n; an ASCII byte is a valid step of one byte.
inline Utf8Step utf8_step(const char* p, std::size_t i, std::size_t n) {
    const auto b0 = static_cast<unsigned char>(p[i]);
    if (b0 < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
        const auto b = static_cast<unsigned char>(p[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    return {k, k == length};
}

// The code point at p[i] (i < n), advancing i past it; U+FFFD for an ill-formed part.
inline char32_t utf8_next_or_fffd(const char* p, std::size_t& i, std::size_t n) {
    const auto step = utf8_step(p, i, n);
    const auto b0 = static_cast<unsigned char>(p[i]);
    const std::size_t at = i;
    i += step.length;
    if (!step.valid) return 0xFFFD;
    if (step.length == 1) return b0;
    char32_t c = b0 & (0x7F >> step.length);
    for (std::size_t k = 1; k < step.length; ++k) c = (c << 6) | (static_cast<unsigned char>(p[at + k]) & 0x3F);
    return c;
}

// Writes the code point's UTF-8 form to `out`, which has room for 4 bytes, and returns how many
// bytes it took: 0 for a surrogate or a value above U+10FFFF.
std::size_t encode_utf8(char32_t c, char* out);

// Appends the code point's UTF-8 form; nothing for a surrogate or a value above U+10FFFF.
void append_utf8(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// How many of the bytes come before a sequence that the last of them leave unfinished (a lead
// byte followed by fewer continuation bytes than it announces): all of them when there is none.
// A text checked piece by piece checks this much of a piece and carries the rest (at most three
// bytes) to the front of the next, so that a character cut between two pieces is whole again.
std::size_t utf8_whole_prefix(std::string_view bytes);

// How many of the first bytes (at most three) are continuation bytes: those of a character that
// began before them. A text checked in parts from places inside it leaves these to the part
// before, whose unfinished end (utf8_whole_prefix) they must complete.
std::size_t utf8_continued_prefix(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vantrel
