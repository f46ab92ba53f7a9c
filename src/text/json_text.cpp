#include "text/json_text.h"

#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/cpu_features.h"

namespace vantrel {

namespace {

// How the writer writes each byte: its text (a byte that needs no escape is itself) and the
// text's length. The one place that knows JSON's escapes: every loop below takes them from here,
// the vector loops through what is derived from it at compile time (the lists of bytes they
// compare with, the growths, the tables they look bytes up in).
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

constexpr bool needs_escape(int c) { return escapes[c].length != 1; }

// What an escape adds: a letter after the backslash, or \u00xx.
constexpr char LETTER_GROWTH = 1;
constexpr char LONG_GROWTH = 5;

// How many blocks the vector counts of the growth sum in their byte lanes before they add the
// lanes up: as many as a lane holds at the largest growth.
constexpr int BLOCKS_PER_SUM = 255 / LONG_GROWTH;

// The vector loops find the control characters by one comparison and tell the two kinds of
// escape apart by their growth: they need every control character escaped, each escape to be of
// one of the two lengths, and the escaped bytes above the controls to be ASCII.
constexpr bool vector_loops_fit_the_table() {
    for (int c = 0; c < 256; ++c) {
        const int growth = escapes[c].length - 1;
        if (c < 0x20 && growth != LETTER_GROWTH && growth != LONG_GROWTH) return false;
        if (c >= 0x20 && growth != 0 && (c >= 0x80 || growth != LETTER_GROWTH)) return false;
    }
    return true;
}
static_assert(vector_loops_fit_the_table());

template <class Which>
constexpr std::size_t count_bytes(Which which) {
    std::size_t n = 0;
    for (int c = 0; c < 256; ++c) n += which(c) ? 1 : 0;
    return n;
}

// The bytes for which `which` holds, as the vector loops compare with them.
template <std::size_t N, class Which>
constexpr std::array<char, N> bytes_where(Which which) {
    std::array<char, N> bytes{};
    std::size_t n = 0;
    for (int c = 0; c < 256; ++c)
        if (which(c)) bytes[n++] = static_cast<char>(c);
    return bytes;
}

// The escaped bytes above the controls (the quotation mark, the backslash), and the controls
// written with a letter.
constexpr auto is_mark = [](int c) { return c >= 0x20 && needs_escape(c); };
constexpr auto marks = bytes_where<count_bytes(is_mark)>(is_mark);
constexpr auto is_lettered_control = [](int c) { return c < 0x20 && escapes[c].length - 1 == LETTER_GROWTH; };
constexpr auto lettered_controls = bytes_where<count_bytes(is_lettered_control)>(is_lettered_control);

#if defined(__SSE2__)
// Lanes set where the byte of v is one of `bytes`.
template <const auto& bytes, std::size_t... k>
__m128i equal_to_any(__m128i v, std::index_sequence<k...>) {
    return (_mm_setzero_si128() | ... | _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes[k])));
}

template <const auto& bytes>
__m128i equal_to_any(__m128i v) {
    return equal_to_any<bytes>(v, std::make_index_sequence<bytes.size()>{});
}

// Lanes set where the byte of v is a control character. Signed comparison: bytes >= 0x80 are
// negative and must not count.
__m128i control_lanes(__m128i v) {
    return _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
}

// Bit k set when p[k] needs an escape, for the 16 bytes at p.
unsigned escape_mask(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control_lanes(v), equal_to_any<marks>(v))));
}

// What each of the 16 bytes at p adds when escaped.
__m128i escape_sizes(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i controls = _mm_sub_epi8(_mm_and_si128(control_lanes(v), _mm_set1_epi8(LONG_GROWTH)),
                                          _mm_and_si128(equal_to_any<lettered_controls>(v),
                                                        _mm_set1_epi8(LONG_GROWTH - LETTER_GROWTH)));
    return _mm_add_epi8(controls, _mm_and_si128(equal_to_any<marks>(v), _mm_set1_epi8(LETTER_GROWTH)));
}
#endif

#if defined(__x86_64__)
// equal_to_any for 32 bytes.
template <const auto& bytes, std::size_t... k>
__attribute__((target("avx2"))) inline __m256i equal_to_any_avx2(__m256i v, std::index_sequence<k...>) {
    return (_mm256_setzero_si256() | ... | _mm256_cmpeq_epi8(v, _mm256_set1_epi8(bytes[k])));
}

// The AVX2 count of the growth looks each byte up by its two halves instead, in sixteen bytes of
// table each, which takes fewer steps than telling the lettered controls apart by comparisons.
// Every pair of a high half and a growth that the table has gets a bit of its own, set in the
// entry of that high half and in the entries of the low halves that complete a byte of that
// growth: the bits that a byte's two entries share say whether it grows, and by how much.
struct HalfTables {
    std::array<char, 16> low{}, high{};
    char long_form = 0;  // the bits of the pairs of growth LONG_GROWTH
    bool fit = true;     // whether eight bits were enough
};

constexpr HalfTables make_half_tables() {
    HalfTables t;
    int bits = 0;
    for (int high = 0; high < 16; ++high) {
        for (int growth : {LETTER_GROWTH, LONG_GROWTH}) {
            int bit = 0;
            for (int low = 0; low < 16; ++low) {
                if (escapes[high * 16 + low].length - 1 != growth) continue;
                if (bit == 0) {
                    if (bits == 8) t.fit = false;
                    bit = 1 << (bits++ % 8);
                    t.high[high] = static_cast<char>(t.high[high] | bit);
                    if (growth == LONG_GROWTH) t.long_form = static_cast<char>(t.long_form | bit);
                }
                t.low[low] = static_cast<char>(t.low[low] | bit);
            }
        }
    }
    return t;
}

constexpr HalfTables half_tables = make_half_tables();
static_assert(half_tables.fit);

// A table of sixteen bytes in both lanes, as _mm256_shuffle_epi8 looks up.
__attribute__((target("avx2"))) inline __m256i lookup_vector(const std::array<char, 16>& table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

// What each of the 32 bytes at p adds when escaped.
__attribute__((target("avx2"))) inline __m256i escape_sizes_avx2(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i halves = _mm256_set1_epi8(0x0F);
    const __m256i low = _mm256_shuffle_epi8(lookup_vector(half_tables.low),
                                            _mm256_and_si256(v, halves));
    const __m256i high = _mm256_shuffle_epi8(lookup_vector(half_tables.high),
                                             _mm256_and_si256(_mm256_srli_epi16(v, 4), halves));
    const __m256i bits = _mm256_and_si256(low, high);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i plain = _mm256_cmpeq_epi8(bits, zero);
    const __m256i not_long = _mm256_cmpeq_epi8(_mm256_and_si256(bits, _mm256_set1_epi8(half_tables.long_form)), zero);
    return _mm256_add_epi8(_mm256_andnot_si256(plain, _mm256_set1_epi8(LETTER_GROWTH)),
                           _mm256_andnot_si256(not_long, _mm256_set1_epi8(LONG_GROWTH - LETTER_GROWTH)));
}

// escape_growth of the whole blocks of 32 bytes in p[0, n), summed as the 16-byte loop sums;
// `done` is where they end.
__attribute__((target("avx2"))) std::size_t escape_growth_avx2(const char* p, std::size_t n, std::size_t& done) {
    std::size_t extra = 0, i = 0;
    while (i + 32 <= n) {
        __m256i sums = _mm256_setzero_si256();
        for (int k = 0; k < BLOCKS_PER_SUM && i + 32 <= n; ++k, i += 32)
            sums = _mm256_add_epi8(sums, escape_sizes_avx2(p + i));
        const __m256i total = _mm256_sad_epu8(sums, _mm256_setzero_si256());
        extra += static_cast<std::size_t>(_mm256_extract_epi64(total, 0)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(total, 1)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(total, 2)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(total, 3));
    }
    done = i;
    return extra;
}

#endif

// What the escapes of p[0, n) add to its length.
std::size_t escape_growth(const char* p, std::size_t n, VectorUnit unit) {
    std::size_t extra = 0, i = 0;
#if defined(__x86_64__)
    if (unit == VectorUnit::Best && cpu_features().avx2) extra += escape_growth_avx2(p, n, i);
#endif
#if defined(__SSE2__)
    // Summed in byte lanes over up to BLOCKS_PER_SUM blocks, then across the lanes: no branch
    // per escape, which in source code comes every few dozen bytes.
    while (unit != VectorUnit::Scalar && i + 16 <= n) {
        __m128i sums = _mm_setzero_si128();
        for (int k = 0; k < BLOCKS_PER_SUM && i + 16 <= n; ++k, i += 16) sums = _mm_add_epi8(sums, escape_sizes(p + i));
        const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        extra += static_cast<std::size_t>(_mm_cvtsi128_si32(total)) + static_cast<std::size_t>(_mm_extract_epi16(total, 4));
    }
#endif
    for (; i < n; ++i) extra += escapes[static_cast<unsigned char>(p[i])].length - 1u;
    return extra;
}

#if defined(__x86_64__)
// The AVX2 writer moves each escape's letter into place by shuffles, so that a block costs the
// same few steps however many of its bytes are escaped (a loop per escape, as the 16-byte one
// below, slows down on text where every other block holds one). It takes the escapes of two
// bytes in its stride: a control character with a letter has it at its low half (the table
// below), the other escaped bytes are their own letters; a block that holds a control written
// \u00xx, rare in text, is written byte by byte.
constexpr bool letters_fit_a_half_table() {
    for (int c = 0; c < 256; ++c) {
        const int growth = escapes[c].length - 1;
        if (growth != LETTER_GROWTH) continue;
        if (c < 0x20 ? c >= 0x10 : escapes[c].text[1] != static_cast<char>(c)) return false;
    }
    return true;
}
static_assert(letters_fit_a_half_table());

// The letter of each control character below 0x10 that has one, at its place; 0 elsewhere.
constexpr std::array<char, 16> make_control_letters() {
    std::array<char, 16> letters{};
    for (int c = 0; c < 16; ++c)
        if (escapes[c].length - 1 == LETTER_GROWTH) letters[c] = escapes[c].text[1];
    return letters;
}
constexpr std::array<char, 16> control_letters = make_control_letters();

// For eight bytes, by the mask of those escaped: the shuffle that writes them with a backslash
// before each escaped one (lane 8 of the source holds the backslash), and the written length.
struct Spread {
    std::array<std::array<char, 16>, 256> shuffle{};
    std::array<unsigned char, 256> length{};
};

constexpr Spread make_spread() {
    Spread t;
    for (int mask = 0; mask < 256; ++mask) {
        int k = 0;
        for (int j = 0; j < 8; ++j) {
            if ((mask >> j) & 1) t.shuffle[mask][k++] = 8;
            t.shuffle[mask][k++] = static_cast<char>(j);
        }
        t.length[mask] = static_cast<unsigned char>(k);
        for (; k < 16; ++k) t.shuffle[mask][k] = static_cast<char>(0x80);
    }
    return t;
}
constexpr Spread spread = make_spread();

// Writes the 32 bytes at in one by one, with their escapes; out has room for 32 six-byte
// escapes and 8 bytes more.
std::size_t escape_block_bytewise(const char* in, char* out) {
    std::size_t o = 0;
    for (int k = 0; k < 32; ++k) {
        const Escape& e = escapes[static_cast<unsigned char>(in[k])];
        std::memcpy(out + o, e.text, 8);
        o += e.length;
    }
    return o;
}

// The shuffles of two groups of eight bytes, one per lane.
__attribute__((target("avx2"))) inline __m256i shuffle_of(unsigned low, unsigned high) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(spread.shuffle[high].data()),
                               reinterpret_cast<const __m128i*>(spread.shuffle[low].data()));
}

__attribute__((target("avx2"))) void escape_json_avx2(const char* in, std::size_t n, char* out, std::size_t room,
                                                      std::size_t& i_out, std::size_t& o_out) {
    // Kept in registers: stores through `out` could otherwise alias them.
    std::size_t i = i_out, o = o_out;
    const __m256i letter_of_control = lookup_vector(control_letters);
    const __m256i backslashes = _mm256_set1_epi8('\\');
    const __m256i zero = _mm256_setzero_si256();
    // A block's bytes come from its own 32 of the input; its stores reach at most 16 bytes past
    // its end, and 8 past the last escape of a block written byte by byte.
    while (i + 32 <= n && room - o >= 32 * 6 + 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
        const __m256i marked = equal_to_any_avx2<marks>(v, std::make_index_sequence<marks.size()>{});
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, marked)));
        if (mask == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), v);
            o += 32;
            i += 32;
            continue;
        }
        const __m256i looked_up = _mm256_shuffle_epi8(letter_of_control, v);
        const __m256i below_16 = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x0F)), v);
        const unsigned lettered =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_andnot_si256(_mm256_cmpeq_epi8(looked_up, zero), below_16)));
        if ((static_cast<unsigned>(_mm256_movemask_epi8(control)) & ~lettered) != 0) {
            o += escape_block_bytewise(in + i, out + o);
            i += 32;
            continue;
        }
        const __m256i letters = _mm256_blendv_epi8(v, looked_up, control);
        // Eight bytes and eight backslashes in each lane: groups 0 and 2 of the block, then 1 and 3.
        const __m256i even_groups = _mm256_unpacklo_epi64(letters, backslashes);
        const __m256i odd_groups = _mm256_unpackhi_epi64(letters, backslashes);
        const unsigned m0 = mask & 0xFF, m1 = (mask >> 8) & 0xFF, m2 = (mask >> 16) & 0xFF, m3 = mask >> 24;
        const __m256i even = _mm256_shuffle_epi8(even_groups, shuffle_of(m0, m2));
        const __m256i odd = _mm256_shuffle_epi8(odd_groups, shuffle_of(m1, m3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(even));
        o += spread.length[m0];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(odd));
        o += spread.length[m1];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_extracti128_si256(even, 1));
        o += spread.length[m2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_extracti128_si256(odd, 1));
        o += spread.length[m3];
        i += 32;
    }
    i_out = i;
    o_out = o;
}
#endif

}  // namespace

EscapeProgress escape_json_to(std::string_view text, char* out, std::size_t room, VectorUnit unit) {
    const char* in = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0, o = 0;
#if defined(__x86_64__)
    if (unit == VectorUnit::Best && cpu_features().avx2) escape_json_avx2(in, n, out, room, i, o);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time. Each plain run is moved by one 16-byte load and store, of which
    // only the run's bytes count (the next store or escape overwrites the rest), and each
    // escape by one 8-byte store: so the input must reach 16 bytes past the block, and the
    // room a block's worst case (sixteen six-byte escapes) and a store's 16 more.
    while (unit != VectorUnit::Scalar && i + 32 <= n && room - o >= 16 * 6 + 16) {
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
        out.append(escapes[c].text, escapes[c].length);
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::size_t json_string_size(std::string_view utf8, VectorUnit unit) {
    return utf8.size() + escape_growth(utf8.data(), utf8.size(), unit);
}

}  // namespace vantrel
