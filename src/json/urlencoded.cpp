#include "json/urlencoded.h"

namespace vantrel {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_component(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto at = [&](std::size_t k) -> unsigned { return k < n ? static_cast<unsigned char>(s[k]) : 0x100u; };
    while (i < n) {
        const unsigned b0 = at(i);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode's well-formed sequences).
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is one replacement character.
        std::size_t k = 1;
        for (; k < len; ++k) {
            const unsigned b = at(i + k);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (k == len) {
            out.append(s.data() + i, len);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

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
