#include "text/text_forms.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vantrel {

namespace {

void append_utf8(std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buf, static_cast<std::size_t>(len));
}

// Separators, control, format, private-use, unassigned and surrogate code points have no glyph of
// their own (the plain blank is the one separator shown as is), and combining marks would attach
// to the quote or character before them.
bool printable(UChar32 c) {
    if (c == 0x20) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        fn(c);
    }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for_each_char(text, [&](UChar32 c) {
        switch (c) {
            case '\\': out += "\\\\"; return;
            case '"': out += "\\\""; return;
            case '\t': out += "\\t"; return;
            case '\r': out += "\\r"; return;
            case '\n': out += "\\n"; return;
            case '\0': out += "\\0"; return;
            default: break;
        }
        if (printable(c))
            append_utf8(out, c);
        else
        {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
            out += escape;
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

std::string first_chars(std::string_view text, std::size_t count) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    for (std::size_t n = 0; n < count && i < length; ++n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
    }
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string seconds_one_decimal(std::chrono::nanoseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace vantrel
