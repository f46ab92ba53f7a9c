/*
 * Walks the bytes with ICU's U8_NEXT, copying each well-formed sequence exactly as it stood and
 * writing the three bytes of U+FFFD wherever the decoder reports an error.
 */
#include "grants/path_text.h"

#include <unicode/utf8.h>

namespace vantrel {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one sequence, or past the bad bytes, and sets c negative on error.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

}  // namespace vantrel
