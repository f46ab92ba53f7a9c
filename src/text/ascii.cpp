/*
 * Out-of-line string forms of the ASCII helpers, all built on the single-character ascii_lower, so
 * no locale is consulted.
 */
#include "text/ascii.h"

namespace vantrel {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool is_visible_ascii(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab is the only control byte accepted. DEL and every byte from 0x80 up fail, so
        // non-ASCII UTF-8 text is refused.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace vantrel
