#include "json/urlencoded.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

std::string decode_component(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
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
