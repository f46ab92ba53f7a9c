/*
 * Hex and percent encoding by table lookup: each byte splits into its high and low four bits, each
 * indexing a sixteen-digit table.
 */
#include "text/hex.h"

namespace vantrel {

namespace {

constexpr char LOWER[] = "0123456789abcdef";
constexpr char UPPER[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
    std::string out;
    // Exactly two characters per byte, so the loop never reallocates.
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // For 0xA5, 0xA5 >> 4 is 10, giving 'a', and 0xA5 & 15 is 5, giving '5'.
        out += LOWER[b >> 4];
        out += LOWER[b & 15];
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes at or above 0x80 are never unreserved, so each byte of a multibyte UTF-8 character
        // is escaped on its own; 0xC3 gives %C3.
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += UPPER[c >> 4];
            out += UPPER[c & 15];
        }
    }
    return out;
}

}  // namespace vantrel
