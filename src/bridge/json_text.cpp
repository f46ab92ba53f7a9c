/*
 * Writes a text as a JSON string in two ways. append_json_string adds a quoted copy to the end of
 * an output. escape_json_in_place escapes the tail of a string, from a given offset, inside that
 * same string. Both read one table that gives how many bytes each byte's escape adds, so the
 * in-place writer can resize once and then fill the string backwards.
 */
#include "bridge/json_text.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace vantrel {

namespace {

// For each byte, how many bytes its escape adds (0: written as it is).
constexpr std::array<unsigned char, 256> make_escape_table() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;  // \u00xx
    // Quote, backslash and the five named controls become a backslash and one letter, so each adds
    // one byte.
    for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
    return table;
}

constexpr auto escape_extra = make_escape_table();

bool needs_escape(unsigned char c) { return escape_extra[c] != 0; }

// The escape of one byte that needs one: its text in buf, and its length.
std::size_t escape_of(unsigned char c, char (&buf)[8]) {
    switch (c) {
        case '"': std::memcpy(buf, "\\\"", 2); return 2;
        case '\\': std::memcpy(buf, "\\\\", 2); return 2;
        case '\b': std::memcpy(buf, "\\b", 2); return 2;
        case '\t': std::memcpy(buf, "\\t", 2); return 2;
        case '\n': std::memcpy(buf, "\\n", 2); return 2;
        case '\f': std::memcpy(buf, "\\f", 2); return 2;
        case '\r': std::memcpy(buf, "\\r", 2); return 2;
        default: std::snprintf(buf, sizeof buf, "\\u%04x", c); return 6;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        // The unescaped bytes since the last escape are copied in one append.
        out.append(text.data() + run, i - run);
        run = i + 1;
        char buf[8];
        out.append(buf, escape_of(c, buf));
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void escape_json_in_place(std::string& text, std::size_t from) {
    std::size_t extra = 0;
    for (std::size_t i = from; i < text.size(); ++i) extra += escape_extra[static_cast<unsigned char>(text[i])];
    if (extra == 0) return;
    // For example, "a\n" from offset 0 gives extra 1, so the size grows from 2 to 3; then 'n'
    // lands at 2, '\\' at 1 and 'a' at 0.
    std::size_t read = text.size();
    text.resize(read + extra);
    char* data = text.data();
    std::size_t write = text.size();
    // From the end backwards, so every byte moves once and nothing is overwritten unread.
    while (read > from) {
        auto c = static_cast<unsigned char>(data[--read]);
        if (!needs_escape(c)) {
            data[--write] = static_cast<char>(c);
            continue;
        }
        char letter = 0;
        switch (c) {
            case '"': letter = '"'; break;
            case '\\': letter = '\\'; break;
            case '\b': letter = 'b'; break;
            case '\t': letter = 't'; break;
            case '\n': letter = 'n'; break;
            case '\f': letter = 'f'; break;
            case '\r': letter = 'r'; break;
            default: break;
        }
        if (letter != 0) {
            data[--write] = letter;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            data[--write] = hex[c & 15];
            data[--write] = hex[c >> 4];
            write -= 3;
            std::memcpy(data + write, "u00", 3);
        }
        data[--write] = '\\';
    }
}

}  // namespace vantrel
