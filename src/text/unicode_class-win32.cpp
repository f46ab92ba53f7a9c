/*
 * Classifies and lowercases characters with Windows functions. unicode_printable first rejects
 * fixed ranges: controls, surrogates, out-of-range values, private use, the line and paragraph
 * separators, and a listed set of format characters. It then asks GetStringTypeW about the
 * character's UTF-16 form and rejects undefined, control, space and blank characters, and
 * nonspacing marks that are not letters. unicode_lower round-trips through UTF-16 with
 * path_from_utf8 and path_bytes, lowercasing with the invariant locale.
 */
#include "text/unicode_class.h"

#include <windows.h>

#include <string>

#include "text/path_text.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// Format characters (Cf) that the system's type tables do not mark as controls.
bool is_format(char32_t c) {
    return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// Uses the same surrogate split as path_from_utf8, so GetStringTypeW sees characters above U+FFFF
// as a pair of units.
std::wstring utf16(char32_t c) {
    std::wstring out;
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (c >> 10));
        out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<wchar_t>(c);
    }
    return out;
}

}  // namespace

bool unicode_printable(char32_t c) {
    if (c == 0x20) return true;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    // Private use covers E000..F8FF in the basic plane and the whole of planes 15 and 16, from
    // F0000 up to 10FFFF (larger values are already rejected).
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
    if (c == 0x2028 || c == 0x2029 || is_format(c)) return false;
    const std::wstring units = utf16(c);
    WORD type1[2] = {}, type3[2] = {};
    // If the system cannot classify the character, it is taken as printable.
    if (!GetStringTypeW(CT_CTYPE1, units.data(), static_cast<int>(units.size()), type1) ||
        !GetStringTypeW(CT_CTYPE3, units.data(), static_cast<int>(units.size()), type3))
        return true;
    if (!(type1[0] & C1_DEFINED)) return false;
    if (type1[0] & (C1_CNTRL | C1_SPACE | C1_BLANK)) return false;
    // Precomposed letters carry C3_NONSPACING too; a combining mark is one that is not also a letter.
    return !((type3[0] & C3_NONSPACING) && !(type3[0] & C3_ALPHA));
}

// The system's invariant mapping is per character (no final-sigma rule).
std::string unicode_lower(std::string_view text) {
    const std::string utf8 = utf8_lossy(text);
    if (utf8.empty()) return utf8;
    // On Windows the path's native form is the UTF-16 string, so the path type serves here only
    // for the conversion.
    const std::wstring wide = path_from_utf8(utf8).native();
    // This sizing call, with no output buffer, returns the length the lowercase form needs.
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) return utf8;
    std::wstring lower(static_cast<std::size_t>(size), L'\0');
    // A second result that differs from the measured size is treated as failure, and the lossy
    // UTF-8 is returned as it stands.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(),
                      size, nullptr, nullptr, 0) != size)
        return utf8;
    return path_bytes(std::filesystem::path(std::move(lower)));
}

}  // namespace vantrel
