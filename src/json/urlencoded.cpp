/*
 * Parses a query string into name-value pairs in the order they appear. parse_urlencoded cuts the
 * input at "&", splits each piece at its first "=", and passes both halves through
 * decode_component, which maps "+" to a space, percent-decodes, and then reads the bytes as lossy
 * UTF-8.
 */
#include "json/urlencoded.h"

#include <algorithm>

#include "text/percent_decoding.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// "+" stands for a space; a "%2B" still decodes to "+".
std::string decode_component(std::string_view s) {
    std::string spaced(s);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    // Percent-decoding can produce bytes that are not valid UTF-8, such as "%FF", so utf8_lossy
    // runs after it, not before.
    return utf8_lossy(percent_decoded(spaced));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The "<=" lets the last piece run to the end of input. "a=1&&b" gives "a=1", an empty piece
    // that is skipped, and "b", so the pairs are (a,1) and (b,""). The loop ends once start passes
    // size.
    while (start <= input.size()) {
        std::size_t amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        const std::string_view piece = input.substr(start, amp - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            const std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(decode_component(name), decode_component(value));
        }
        start = amp + 1;
    }
    return pairs;
}

}  // namespace vantrel
