/*
 * Decodes percent escapes in a single pass, keeping any "%" that lacks two hex digits as it
 * stands.
 */
#include "text/percent_decoding.h"

#include "text/ascii.h"

namespace vantrel {

std::string percent_decoded(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // %2F gives 2 * 16 + 15 = 47 ("/"); i += 2 and the loop's ++i together skip the
                // "%" and both digits.
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

}  // namespace vantrel
