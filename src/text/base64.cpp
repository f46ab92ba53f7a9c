#include "text/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/cpu_features.h"

namespace vantrel {

namespace {

constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& v : table) v = INVALID;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr DecodeTable URL_TABLE = make_table(URL_ALPHABET);
constexpr DecodeTable STANDARD_TABLE = make_table(STANDARD_ALPHABET);

enum class Padding { RequireNone, RequireCanonical };

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

std::string invalid_last_symbol(std::size_t offset, unsigned char byte) {
    return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

#if defined(__x86_64__)
// The complete quads of in[0, n) of the standard alphabet, 32 symbols at a time, into out;
// stops at the first block of 32 that holds a byte outside the alphabet (padding included) and
// returns how many symbols it decoded, a multiple of 32. Each block is loaded before its 24
// bytes are stored, and stores never reach past the input already read, so out may be in itself.
__attribute__((target("avx2"))) std::size_t decode_standard_avx2(const char* in, std::size_t n, char* out) {
    // Validity: a symbol is in the alphabet when the table rows of its low and high nibble have
    // no bit in common. Translation: the offset to add, chosen by the high nibble ('/' apart).
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2F);
    const __m256i pack_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        if (!_mm256_testz_si256(lo, hi)) break;
        const __m256i eq_2f = _mm256_cmpeq_epi8(v, mask_2f);
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles)));
        // Four 6-bit values to three bytes, per quad, then the quads of both lanes side by side.
        const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack_bytes), pack_lanes);
        char* at = out + i / 4 * 3;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(packed, 1));
    }
    return i;
}

// The standard text of in[0, n), 24 bytes to 32 symbols at a time, into out; returns how many
// bytes it encoded, a multiple of 24 (the loads reach four bytes past each block, so the last
// block or so is left to the caller). Each lane spreads its 12 bytes to 16 six-bit values with
// one shuffle and two multiplies, then adds to each value the offset of its range of the
// alphabet, looked up by a shuffle.
__attribute__((target("avx2"))) std::size_t encode_standard_avx2(const char* in, std::size_t n, char* out) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5,
                                            4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        // Per 32-bit word (bytes b1 b0 b2 b1 of a group of three): the four six-bit values,
        // two by a high multiply (a right shift) and two by a low one (a left shift).
        const __m256i shifted_right =
            _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
        const __m256i shifted_left =
            _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(shifted_right, shifted_left);
        // Range 0 (A-Z) is index 0; values above 25 index from 1 up: a-z, the digits, '+', '/'.
        __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), symbols);
    }
    return i;
}
#endif

// The symbols of every 12-bit value, two by two: three bytes take two look-ups.
constexpr std::array<std::array<char, 2>, 4096> make_pairs(std::string_view alphabet) {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t v = 0; v < 4096; ++v) pairs[v] = {alphabet[v >> 6], alphabet[v & 63]};
    return pairs;
}

constexpr auto STANDARD_PAIRS = make_pairs(STANDARD_ALPHABET);

// One decoder for both alphabets, writing to out (room for (len / 4 + 1) * 3 bytes, or the
// input's own first byte: every byte is stored after the symbols it comes from have been read).
// The order in which faults are detected decides which of the four messages a caller sees, and
// callers show these messages verbatim, so the order is kept exactly: a trailing stray byte
// first (lengths of 4n+1), then the first bad symbol of the complete quads, then the last
// (possibly padded) quad, then length, padding and spare bits. The vector path only takes
// blocks it accepts whole; the scalar loop resumes at the first block it refused and finds the
// fault there, so the messages are the scalar loop's.
std::expected<std::size_t, std::string> decode(std::string_view in, const DecodeTable& table, Padding padding,
                                               char* out) {
    const std::size_t len = in.size();
    const std::size_t rem = len % 4;

    if (rem == 1) {
        auto last = static_cast<unsigned char>(in[len - 1]);
        if (last != PAD && table[last] == INVALID) return std::unexpected(invalid_symbol(len - 1, last));
    }

    // The last quad is left to the suffix step even when complete, as it may hold padding.
    std::size_t body_len = len - rem;
    if (rem == 0 && body_len >= 4) body_len -= 4;

    std::size_t i = 0;
    char* o = out;
#if defined(__x86_64__)
    if (&table == &STANDARD_TABLE && cpu_features().avx2) {
        i = decode_standard_avx2(in.data(), body_len, out);
        o += i / 4 * 3;
    }
#endif
    for (; i < body_len; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            auto v = table[b];
            if (v == INVALID) return std::unexpected(invalid_symbol(i + k, b));
            acc = (acc << 6) | v;
        }
        *o++ = static_cast<char>(acc >> 16);
        *o++ = static_cast<char>(acc >> 8);
        *o++ = static_cast<char>(acc);
    }

    std::size_t morsel_count = 0;
    std::size_t pad_count = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    std::array<std::uint8_t, 4> morsels{};
    for (std::size_t j = 0; body_len + j < len; ++j) {
        auto b = static_cast<unsigned char>(in[body_len + j]);
        if (b == PAD) {
            // Padding can only follow two or three symbols of a quad.
            if (j < 2) return std::unexpected(invalid_symbol(body_len + j, b));
            if (pad_count == 0) first_pad = j;
            ++pad_count;
            continue;
        }
        if (pad_count > 0) return std::unexpected(invalid_symbol(body_len + first_pad, PAD));
        last_symbol = b;
        auto v = table[b];
        if (v == INVALID) return std::unexpected(invalid_symbol(body_len + j, b));
        morsels[morsel_count++] = v;
    }

    if (len > 0 && morsel_count < 2) return std::unexpected("Invalid input length: " + std::to_string(body_len + morsel_count));

    if (padding == Padding::RequireCanonical) {
        if ((pad_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    } else if (pad_count > 0) {
        return std::unexpected(std::string("Invalid padding"));
    }

    const std::size_t bytes = morsel_count * 6 / 8;
    std::uint32_t acc = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                        (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    const std::uint32_t spare_mask = bytes == 0 ? ~std::uint32_t{0} : (~std::uint32_t{0} >> (bytes * 8));
    if ((acc & spare_mask) != 0)
        return std::unexpected(invalid_last_symbol(body_len + morsel_count - 1, last_symbol));
    for (std::size_t k = 0; k < bytes; ++k) *o++ = static_cast<char>(acc >> (24 - 8 * k));
    return static_cast<std::size_t>(o - out);
}

std::expected<std::string, std::string> decode_to_string(std::string_view in, const DecodeTable& table,
                                                          Padding padding) {
    std::string out;
    std::expected<std::size_t, std::string> n;
    out.resize_and_overwrite((in.size() / 4 + 1) * 3, [&](char* room, std::size_t) {
        n = decode(in, table, padding, room);
        return n ? *n : 0;
    });
    if (!n) return std::unexpected(std::move(n.error()));
    return out;
}

}  // namespace

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
    return decode_to_string(text, URL_TABLE, Padding::RequireNone);
}

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
    return decode_to_string(text, STANDARD_TABLE, Padding::RequireCanonical);
}

std::expected<std::size_t, std::string> decode_base64_standard_in_place(char* text, std::size_t size) {
    return decode(std::string_view(text, size), STANDARD_TABLE, Padding::RequireCanonical, text);
}

// The standard encoding with the two symbols of the URL alphabet that differ, and no padding.
std::string encode_base64url(std::string_view bytes) {
    std::string out = encode_base64_standard(bytes);
    while (!out.empty() && out.back() == PAD) out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string encode_base64_standard(std::string_view bytes) {
    std::string out;
    out.resize_and_overwrite(static_cast<std::size_t>(base64_standard_size(bytes.size())),
                             [&](char* room, std::size_t) { return encode_base64_standard_to(bytes, room); });
    return out;
}

std::size_t encode_base64_standard_to(std::string_view bytes, char* out, VectorUnit unit) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#if defined(__x86_64__)
    if (unit == VectorUnit::Best && cpu_features().avx2) i = encode_standard_avx2(bytes.data(), n, out);
#else
    (void)unit;
#endif
    char* o = out + i / 3 * 4;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(o, STANDARD_PAIRS[v >> 12].data(), 2);
        std::memcpy(o + 2, STANDARD_PAIRS[v & 0xFFF].data(), 2);
        o += 4;
    }
    if (const std::size_t rest = n - i; rest > 0) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
        *o++ = STANDARD_ALPHABET[v >> 18];
        *o++ = STANDARD_ALPHABET[(v >> 12) & 63];
        *o++ = rest == 2 ? STANDARD_ALPHABET[(v >> 6) & 63] : PAD;
        *o++ = PAD;
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace vantrel
