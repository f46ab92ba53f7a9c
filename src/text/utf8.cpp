#include "text/utf8.h"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace vantrel {

bool is_valid_utf8(std::string_view s) {
    // Whole files and request bodies: simdjson's validator checks the same well-formedness with
    // the widest vector unit the processor has, several times faster than the loop below, which
    // stays for short texts where its set-up would not pay.
    if (s.size() >= 256) return simdjson::validate_utf8(s.data(), s.size());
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
