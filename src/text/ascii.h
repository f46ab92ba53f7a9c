// ASCII letter case and hexadecimal digits, for protocol texts (header names, media types,
// host names, file extensions) where only ASCII letters fold. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with ASCII capitals lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// Equal when ASCII letters are folded; every other byte compares as it is.
bool ascii_equals_ignoring_case(std::string_view a, std::string_view b);

// Only tab, the blank and visible ASCII: the bytes of a plain header value.
bool is_visible_ascii(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vantrel
