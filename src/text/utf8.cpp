#include "text/utf8.h"

#include <cstdint>
#include <cstring>

// The Windows build has no simdjson (Debian ships it for the host only) and uses the loop alone.
#if __has_include(<simdjson.h>)
#include <simdjson.h>
#define VANTREL_HAVE_SIMDJSON 1
#endif

namespace vantrel {

bool is_valid_utf8(std::string_view s) {
    // Whole files and request bodies: simdjson's validator checks the same well-formedness with
    // the widest vector unit the processor has, several times faster than the loop below, which
    // stays for short texts where its set-up would not pay.
#ifdef VANTREL_HAVE_SIMDJSON
    if (s.size() >= 256) return simdjson::validate_utf8(s.data(), s.size());
#endif
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        std::uint64_t word;
        if (i + 8 <= n && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        const auto step = utf8_step(s.data(), i, n);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::size_t utf8_whole_prefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
        const std::size_t announced = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return announced > back ? n - back : n;
    }
    return n;
}

std::size_t utf8_continued_prefix(std::string_view bytes) {
    std::size_t n = 0;
    while (n < 3 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) ++n;
    return n;
}

std::size_t encode_utf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return 0;
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c > 0x10FFFF) return 0;
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

void append_utf8(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, encode_utf8(c, bytes));
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const auto step = utf8_step(s.data(), i, n);
        if (step.valid)
            out.append(s.data() + i, step.length);
        else
            out += "\xEF\xBF\xBD";
        i += step.length;
    }
    return out;
}

}  // namespace vantrel
