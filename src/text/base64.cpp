#include "text/base64.h"

#include <array>
#include <cstdint>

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

// One decoder for both alphabets. The order in which faults are detected decides which of the
// four messages a caller sees, and callers show these messages verbatim, so the order is kept
// exactly: a trailing stray byte first (lengths of 4n+1), then the first bad symbol of the
// complete quads, then the last (possibly padded) quad, then length, padding and spare bits.
std::expected<std::string, std::string> decode(std::string_view in, const DecodeTable& table, Padding padding) {
    const std::size_t len = in.size();
    const std::size_t rem = len % 4;

    if (rem == 1) {
        auto last = static_cast<unsigned char>(in[len - 1]);
        if (last != PAD && table[last] == INVALID) return std::unexpected(invalid_symbol(len - 1, last));
    }

    // The last quad is left to the suffix step even when complete, as it may hold padding.
    std::size_t body_len = len - rem;
    if (rem == 0 && body_len >= 4) body_len -= 4;

    std::string out;
    out.reserve((len / 4 + 1) * 3);
    for (std::size_t i = 0; i < body_len; i += 4) {
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            auto v = table[b];
            if (v == INVALID) return std::unexpected(invalid_symbol(i + k, b));
            acc = (acc << 6) | v;
        }
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>(acc >> 8));
        out.push_back(static_cast<char>(acc));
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
    for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(acc >> (24 - 8 * k)));
    return out;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t acc = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(acc >> (6 * k)) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    std::uint32_t acc = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) acc |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(alphabet[(acc >> 18) & 0x3F]);
    out.push_back(alphabet[(acc >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(acc >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
    return out;
}

}  // namespace

std::expected<std::string, std::string> decode_base64url(std::string_view text) {
    return decode(text, URL_TABLE, Padding::RequireNone);
}

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
    return decode(text, STANDARD_TABLE, Padding::RequireCanonical);
}

std::string encode_base64url(std::string_view bytes) { return encode(bytes, URL_ALPHABET, false); }

std::string encode_base64_standard(std::string_view bytes) { return encode(bytes, STANDARD_ALPHABET, true); }

}  // namespace vantrel
