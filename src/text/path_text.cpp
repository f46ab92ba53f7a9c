#include "text/path_text.h"

namespace vantrel {

#ifdef _WIN32

std::string path_bytes(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    auto put = [&](char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        put(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
    return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    const std::string lossy = utf8_lossy(text);
    for (std::size_t i = 0; i < lossy.size();) {
        const auto b0 = static_cast<unsigned char>(lossy[i]);
        char32_t c;
        std::size_t length;
        if (b0 < 0x80) {
            c = b0, length = 1;
        } else if (b0 < 0xE0) {
            c = b0 & 0x1F, length = 2;
        } else if (b0 < 0xF0) {
            c = b0 & 0x0F, length = 3;
        } else {
            c = b0 & 0x07, length = 4;
        }
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(lossy[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            c -= 0x10000;
            wide += static_cast<wchar_t>(0xD800 + (c >> 10));
            wide += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
        } else {
            wide += static_cast<wchar_t>(c);
        }
    }
    return std::filesystem::path(std::move(wide));
}

#else

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

#endif

}  // namespace vantrel
