#include "text/json_text.h"

#include <array>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/cpu_features.h"

namespace vantrel {

namespace {

// For each byte, how many bytes its escape adds (0: written as it is).
constexpr std::array<unsigned char, 256> make_escape_table() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 5;  // \u00xx
    for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
    return table;
}

constexpr auto escape_extra = make_escape_table();

bool needs_escape(unsigned char c) { return escape_extra[c] != 0; }

#if defined(__SSE2__)
// Bit k set when p[k] needs an escape, for the 16 bytes at p.
unsigned escape_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed comparison: bytes >= 0x80 are negative and must not count as control bytes.
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, marks)));
}
#endif

#if defined(__SSE2__)
// What each of the 16 bytes at p adds when escaped: 1 for the quotation mark, the backslash and
// the control characters with a letter of their own, 5 for the other control characters (\u00xx).
__m128i escape_sizes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
    const __m128i lettered = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\b')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i controls =
        _mm_sub_epi8(_mm_and_si128(control, _mm_set1_epi8(5)), _mm_and_si128(lettered, _mm_set1_epi8(4)));
    return _mm_add_epi8(controls, _mm_and_si128(marks, _mm_set1_epi8(1)));
}
#endif

#if defined(__x86_64__)
// The 32 bytes at p that need an escape (bit k for p[k]), and those among them whose escape is
// \u00xx: controls without a letter of their own.
struct EscapeMasks {
    unsigned any;
    unsigned long_form;
};

__attribute__((target("avx2"))) inline EscapeMasks escape_masks_avx2(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
    const __m256i from_b = _mm256_sub_epi8(v, _mm256_set1_epi8('\b'));  // \b \t \n \v \f \r: 0 to 5
    const __m256i lettered = _mm256_andnot_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\v')),
                                                 _mm256_cmpeq_epi8(_mm256_min_epu8(from_b, _mm256_set1_epi8(5)), from_b));
    const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                          _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    return {static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, marks))),
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(lettered, control)))};
}

// escape_growth of the whole blocks of 32 bytes in p[0, n); `done` is where they end.
__attribute__((target("avx2,popcnt"))) std::size_t escape_growth_avx2(const char* p, std::size_t n, std::size_t& done) {
    std::size_t extra = 0, i = 0;
    for (; i + 32 <= n; i += 32) {
        const EscapeMasks m = escape_masks_avx2(p + i);
        extra += static_cast<std::size_t>(__builtin_popcount(m.any)) +
                 4 * static_cast<std::size_t>(__builtin_popcount(m.long_form));
    }
    done = i;
    return extra;
}

// escape_json_to's vector loop, 32 bytes at a time: the same moves as the 16-byte one below.
__attribute__((target("avx2,bmi"))) void escape_json_avx2(const char* in, std::size_t n, char* out, std::size_t room,
                                                          std::size_t& i, std::size_t& o);

// The vector loops of this file need all three.
bool avx2_loops_usable() {
    const CpuFeatures& cpu = cpu_features();
    return cpu.avx2 && cpu.popcnt && cpu.bmi;
}
#endif

// What the escapes of text[from, end) add to its length.
std::size_t escape_growth(const char* p, std::size_t from, std::size_t end) {
    std::size_t extra = 0, i = from;
#if defined(__x86_64__)
    if (avx2_loops_usable()) {
        std::size_t done = 0;
        extra += escape_growth_avx2(p + from, end - from, done);
        i += done;
    }
#endif
#if defined(__SSE2__)
    // Summed in byte lanes over up to 51 blocks (51 * 5 < 256), then across the lanes: no branch
    // per escape, which in source code comes every few dozen bytes.
    while (i + 16 <= end) {
        __m128i sums = _mm_setzero_si128();
        for (int k = 0; k < 51 && i + 16 <= end; ++k, i += 16) sums = _mm_add_epi8(sums, escape_sizes(p + i));
        const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        extra += static_cast<std::size_t>(_mm_cvtsi128_si32(total)) + static_cast<std::size_t>(_mm_extract_epi16(total, 4));
    }
#endif
    for (; i < end; ++i) extra += escape_extra[static_cast<unsigned char>(p[i])];
    return extra;
}

// The escape of one byte that needs one: its text in buf, and its length.
std::size_t escape_of(unsigned char c, char (&buf)[8]) {
    switch (c) {
        case '"': std::memcpy(buf, "\\\"", 2); return 2;
        case '\\': std::memcpy(buf, "\\\\", 2); return 2;
        case '\b': std::memcpy(buf, "\\b", 2); return 2;
        case '\t': std::memcpy(buf, "\\t", 2); return 2;
        case '\n': std::memcpy(buf, "\\n", 2); return 2;
        case '\f': std::memcpy(buf, "\\f", 2); return 2;
        case '\r': std::memcpy(buf, "\\r", 2); return 2;
        default: std::snprintf(buf, sizeof buf, "\\u%04x", c); return 6;
    }
}

// The escape of every byte, as written to a reply: its text (up to six bytes; a byte that needs
// none is itself) and its length.
struct Escape {
    char text[8];
    unsigned char length;
};

constexpr std::array<Escape, 256> make_escapes() {
    std::array<Escape, 256> table{};
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        Escape& e = table[c];
        const char named = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\t' ? 't' : c == '\n' ? 'n'
                           : c == '\f' ? 'f' : c == '\r' ? 'r' : 0;
        if (named != 0) {
            e = Escape{{'\\', named}, 2};
        } else if (c < 0x20) {
            e = Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}, 6};
        } else {
            e = Escape{{static_cast<char>(c)}, 1};
        }
    }
    return table;
}

constexpr auto escapes = make_escapes();

#if defined(__x86_64__)
__attribute__((target("avx2,bmi"))) void escape_json_avx2(const char* in, std::size_t n, char* out, std::size_t room,
                                                          std::size_t& i, std::size_t& o) {
    while (i + 64 <= n && room - o >= 32 * 6 + 32) {
        unsigned mask = escape_masks_avx2(in + i).any;
        unsigned run = 0;
        for (; mask != 0; mask &= mask - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + run)));
            o += at - run;
            const Escape& e = escapes[static_cast<unsigned char>(in[i + at])];
            std::memcpy(out + o, e.text, 8);
            o += e.length;
            run = at + 1;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + run)));
        o += 32 - run;
        i += 32;
    }
}
#endif

}  // namespace

EscapeProgress escape_json_to(std::string_view text, char* out, std::size_t room) {
    const char* in = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0, o = 0;
#if defined(__x86_64__)
    if (avx2_loops_usable()) escape_json_avx2(in, n, out, room, i, o);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time. Each plain run is moved by one 16-byte load and store, of which
    // only the run's bytes count (the next store or escape overwrites the rest), and each
    // escape by one 8-byte store: so the input must reach 16 bytes past the block, and the
    // room a block's worst case (sixteen six-byte escapes) and a store's 16 more.
    while (i + 32 <= n && room - o >= 16 * 6 + 16) {
        unsigned mask = escape_mask(in + i);
        unsigned run = 0;  // start of the plain run, within the block
        for (; mask != 0; mask &= mask - 1) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + run)));
            o += at - run;
            const Escape& e = escapes[static_cast<unsigned char>(in[i + at])];
            std::memcpy(out + o, e.text, 8);
            o += e.length;
            run = at + 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + run)));
        o += 16 - run;
        i += 16;
    }
#endif
    for (; i < n; ++i) {
        const Escape& e = escapes[static_cast<unsigned char>(in[i])];
        if (room - o < e.length) break;
        std::memcpy(out + o, e.text, e.length);
        o += e.length;
    }
    return {i, o};
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        char buf[8];
        out.append(buf, escape_of(c, buf));
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::size_t json_string_size(std::string_view utf8) {
    return utf8.size() + escape_growth(utf8.data(), 0, utf8.size());
}

}  // namespace vantrel
