/*
 * Classifies and lowercases characters with ICU. unicode_printable rejects characters by general
 * category (controls, format, surrogate, private use, unassigned and separators) and rejects
 * grapheme-extending marks, while keeping the plain blank. unicode_lower converts the lossy UTF-8
 * to UTF-16, lowercases it, and converts it back. On any ICU failure it returns the lossy UTF-8
 * unchanged.
 */
#include "text/unicode_class.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <vector>

#include "text/utf8.h"

namespace vantrel {

bool unicode_printable(char32_t c) {
    // The blank is a space separator, which the switch rejects, so it is let through first.
    if (c == 0x20) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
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
            return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
    }
}

// With the context rules such as the final sigma.
std::string unicode_lower(std::string_view text) {
    if (text.empty()) return std::string(text);
    const std::string utf8 = utf8_lossy(text);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t units = 0;
    // A preflight call with no buffer stores the needed unit count in `units` and sets an overflow
    // status, so the status is reset before the real call.
    u_strFromUTF8(nullptr, 0, &units, utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
    u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &units, utf8.data(),
                  static_cast<std::int32_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return utf8;

    // Lowercasing can lengthen the text; three times the length is a first guess, and an overflow
    // retries with the exact size ICU reports.
    std::vector<UChar> lower(static_cast<std::size_t>(units) * 3 + 1);
    status = U_ZERO_ERROR;
    std::int32_t lower_units = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), units,
                                            "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(lower_units) + 1);
        status = U_ZERO_ERROR;
        lower_units = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), units, "",
                                   &status);
    }
    if (U_FAILURE(status)) return utf8;

    std::int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytes, lower.data(), lower_units, &status);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    status = U_ZERO_ERROR;
    // The buffer holds exactly `bytes` bytes with no room for a terminator, so ICU's
    // not-terminated warning is expected and accepted on the next line.
    u_strToUTF8(out.data(), bytes, &bytes, lower.data(), lower_units, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return utf8;
    return out;
}

}  // namespace vantrel
