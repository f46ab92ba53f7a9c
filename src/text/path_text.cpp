/*
 * Converts between filesystem paths and UTF-8 bytes. On Windows, path_bytes walks the UTF-16 name,
 * joining surrogate pairs and turning lone surrogates into U+FFFD, and path_from_utf8 splits code
 * points above U+FFFF back into pairs. On POSIX both directions copy the bytes unchanged.
 */
#include "text/path_text.h"

namespace vantrel {

#ifdef _WIN32

// The system keeps names in UTF-16; an unpaired surrogate in one becomes U+FFFD.
std::string path_bytes(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        // A high surrogate joins the next unit only when that unit is a low one; D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // Any surrogate reaching here is unpaired: a low one, or a high one that is last or not
        // followed by a low one.
        append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
    return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The loop has no increment; each call moves i past one character.
        char32_t c = utf8_next_or_fffd(text.data(), i, text.size());
        // Splits into a pair; 0x1F600 - 0x10000 = 0xF600 gives D800 + 0x3D = D83D and DC00 + 0x200
        // = DE00.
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
