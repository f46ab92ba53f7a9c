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

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for_each_char(text, [&](char32_t c) {
        switch (c) {
            case '\\': out += "\\\\"; return;
            case '"': out += "\\\""; return;
            case '\t': out += "\\t"; return;
            case '\r': out += "\\r"; return;
            case '\n': out += "\\n"; return;
            case '\0': out += "\\0"; return;
            default: break;
        }
        if (unicode_printable(c))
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
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) utf8_next_or_fffd(text.data(), i, text.size());
    return std::string(text.substr(0, i));
}

std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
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
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
    return text;
}

}  // namespace vantrel
