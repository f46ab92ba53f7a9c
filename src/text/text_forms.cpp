/*
 * Builds display forms of text for messages and logs. debug_quoted decodes the UTF-8 one character
 * at a time and escapes whatever unicode_printable rejects. one_line_escaped instead scans raw
 * bytes with control_at, so ill-formed bytes and backslashes pass through untouched.
 * plain_or_quoted and one_line_escaped both use has_control to return the text as it stands when
 * nothing needs escaping. first_chars measures a prefix in characters, and cut_to_bytes measures
 * one in bytes.
 */
#include "text/text_forms.h"

#include <cstdio>

#include "text/unicode_class.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
    std::size_t i = 0;
    while (i < text.size()) fn(utf8_next_or_fffd(text.data(), i, text.size()));
}

// The control character or line separator whose UTF-8 form starts at text[i], with the length of
// that form; a length of 0 when the byte there is not the start of one.
struct ControlAt {
    char32_t c = 0;
    std::size_t length = 0;
};

ControlAt control_at(std::string_view text, std::size_t i) {
    // Bytes past the end read as 0, so a lead byte at the end of the text never matches a
    // multi-byte form.
    const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned b = byte(0);
    if (b < 0x20 || b == 0x7F) return {b, 1};
    // C1 controls U+0080..U+009F: the code point equals the second byte, so C2 85 gives 0x85.
    if (b == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return {byte(1), 2};
    // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028; E2 80 A9 gives 0x2029.
    if (b == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return {0x2000u + byte(2) - 0x80u, 3};
    return {};
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case '\t': out += "\\t"; return;
        case '\r': out += "\\r"; return;
        case '\n': out += "\\n"; return;
        case '\0': out += "\\0"; return;
        default: break;
    }
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
    out += escape;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_at(text, i).length) return true;
    }
    return false;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for_each_char(text, [&](char32_t c) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t' || c == '\r' || c == '\n' || c == '\0' || !unicode_printable(c)) {
            append_escape(out, c);
        } else {
            append_utf8(out, c);
        }
    });
    out += '"';
    return out;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(items[i]);
    }
    out += ']';
    return out;
}

std::string plain_or_quoted(std::string_view text) {
    return has_control(text) ? debug_quoted(text) : std::string(text);
}

std::string one_line_escaped(std::string_view text) {
    if (!has_control(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        if (auto control = control_at(text, i); control.length) {
            append_escape(out, control.c);
            i += control.length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each call advances i by one character's length, so i ends at the byte boundary after `count`
    // characters, or at the end of the text.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) utf8_next_or_fffd(text.data(), i, text.size());
    return std::string(text.substr(0, i));
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The text is longer than max_bytes here, so text[end] is in range. For "a" E2 82 AC with a
    // limit of 3, end steps from 3 (AC) to 2 (82) to 1 (E2), leaving just "a".
    std::size_t end = max_bytes;
    // Back to the start of the character that the limit falls into (at most three bytes back).
    for (std::size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    std::string out(text.substr(0, end));
    out += CUT_MARK;
    return out;
}

std::string seconds_one_decimal(std::chrono::nanoseconds duration) {
    char text[32];
    // "%.1f" rounds: 1.234 s prints "1.2", and 1.25 s prints "1.2" or "1.3" as the double rounds.
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace vantrel
