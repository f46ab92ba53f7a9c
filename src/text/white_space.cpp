#include "text/white_space.h"

#include <cstddef>

#include "text/utf8.h"

namespace vantrel {

namespace {

// Unicode's White_Space property, a set the standard keeps stable.
bool is_white(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The start of the character that ends at `end` (> 0) in well-formed UTF-8; a stray byte stands alone.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    utf8_next_or_fffd(text.data(), i, text.size());
    return i == end ? start : end - 1;
}

}  // namespace

std::string_view trim_white_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        if (!is_white(utf8_next_or_fffd(text.data(), i, text.size()))) return text.substr(at);
    }
    return {};
}

std::string_view trim_white_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = previous_start(text, end);
        std::size_t i = start;
        if (!is_white(utf8_next_or_fffd(text.data(), i, text.size()))) return text.substr(0, end);
        end = start;
    }
    return {};
}

std::string_view trim_white(std::string_view text) { return trim_white_end(trim_white_start(text)); }

std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    std::size_t token_start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t at = i;
        if (is_white(utf8_next_or_fffd(text.data(), i, text.size()))) {
            if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start, at - token_start));
            token_start = std::string_view::npos;
        } else if (token_start == std::string_view::npos) {
            token_start = at;
        }
    }
    if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start));
    return tokens;
}

}  // namespace vantrel
