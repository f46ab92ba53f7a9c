/*
 * Holds the base64 decoders to exact bytes and exact error texts, case by case, and checks that
 * both encoders round-trip through their decoders. It compares the vector and portable encoders
 * with a symbol-at-a-time reference. It checks that long inputs decode, and fail with the same
 * message, whether the bytes are copied or decoded in place. The table cases go through
 * expect_decodes, which takes the decoder as a function pointer, so one loop serves both
 * alphabets.
 */
#include "text/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/corpora.h"

namespace vantrel {
namespace {

// An empty error marks a case that must decode; when error is set, bytes is ignored and the
// message must match character for character.
struct DecodeCase {
    std::string input;
    std::string bytes;  // expected output when `error` is empty
    std::string error;
};

void expect_decodes(const std::vector<DecodeCase>& cases,
                    std::expected<std::string, std::string> (*decode)(std::string_view)) {
    for (const auto& c : cases) {
        auto got = decode(c.input);
        if (c.error.empty()) {
            // ASSERT returns from the helper on the first success case that fails, so the
            // dereference below never reads an error result, and the cases after it go unchecked.
            ASSERT_TRUE(got) << "input '" << c.input << "': " << got.error();
            EXPECT_EQ(*got, c.bytes) << "input '" << c.input << "'";
        } else {
            // A decode that unexpectedly succeeds stops the helper before got.error() could be
            // read from a value result.
            ASSERT_FALSE(got) << "input '" << c.input << "' decoded";
            EXPECT_EQ(got.error(), c.error) << "input '" << c.input << "'";
        }
    }
}

TEST(Base64Url, DecodesStrictlyWithExactMessages) {
    // These cases pin the order of the checks. Of two length-5 inputs, "!m9v\n" names its trailing
    // newline and "!m9vY" names the '!' at offset 0; a valid "Zm9vY" gets the length error. Only
    // one or two trailing '=' after at least two data symbols count as padding, which this decoder
    // rejects. Any other '=' is named as symbol 61 at its offset. "Zh" fails because 'Z' (25) and
    // 'h' (33) give the bits 011001 100001: the first eight make the byte, and the final bit left
    // over is 1 instead of 0.
    expect_decodes(
        {
            {"", "", ""},
            {"Zg", "f", ""},
            {"Zm8", "fo", ""},
            {"Zm9v", "foo", ""},
            {"Zm9vYmFy", "foobar", ""},
            {"-_8", "\xfb\xff", ""},
            {"____", "\xff\xff\xff", ""},
            // the fault named by tokens with a stray character
            {"abcde!", "", "Invalid symbol 33, offset 5."},
            {"Zm+v", "", "Invalid symbol 43, offset 2."},
            {"Zm/v", "", "Invalid symbol 47, offset 2."},
            {"Zm\xc3\xa9", "", "Invalid symbol 195, offset 2."},
            {" Zm9v", "", "Invalid symbol 32, offset 0."},
            // a trailing stray byte on a 4n+1 length is named before earlier faults
            {"!m9v\n", "", "Invalid symbol 10, offset 4."},
            {"!m9vY", "", "Invalid symbol 33, offset 0."},
            // padding is never accepted here
            {"Zg==", "", "Invalid padding"},
            {"Zm8=", "", "Invalid padding"},
            {"Zg=", "", "Invalid padding"},
            {"Z===", "", "Invalid symbol 61, offset 1."},
            {"=", "", "Invalid symbol 61, offset 0."},
            {"Zg=a", "", "Invalid symbol 61, offset 2."},
            {"Zg==Zg", "", "Invalid symbol 61, offset 2."},
            // impossible lengths
            {"Z", "", "Invalid input length: 1"},
            {"Zm9vY", "", "Invalid input length: 5"},
            // spare bits in the last symbol
            {"Zh", "", "Invalid last symbol 104, offset 1."},
            {"Zm9", "", "Invalid last symbol 57, offset 2."},
            {"Zm9vZm9", "", "Invalid last symbol 57, offset 6."},
        },
        decode_base64url);
}

// Unlike the URL decoder, unpadded "Zg" and "Zm8" fail as padding faults, and a space or line
// break anywhere, even at the very end, is named as the symbol at its offset.
TEST(Base64Standard, DecodesCanonicalPaddingOnly) {
    expect_decodes(
        {
            {"", "", ""},
            {"Zg==", "f", ""},
            {"Zm8=", "fo", ""},
            {"Zm9v", "foo", ""},
            {"/+8=", "\xff\xef", ""},
            {"Zg", "", "Invalid padding"},
            {"Zg=", "", "Invalid padding"},
            {"Zm8", "", "Invalid padding"},
            {"Zg===", "", "Invalid symbol 61, offset 2."},
            {"Z===", "", "Invalid symbol 61, offset 1."},
            {"Zg==Zg==", "", "Invalid symbol 61, offset 2."},
            {"Zm-v", "", "Invalid symbol 45, offset 2."},
            {"Zm_v", "", "Invalid symbol 95, offset 2."},
            {"Zm9v Zm9v", "", "Invalid symbol 32, offset 4."},
            {"Zm9vYg==\n", "", "Invalid symbol 10, offset 8."},
            {"Zm9v\r\nZm9v", "", "Invalid symbol 13, offset 4."},
            {"Z", "", "Invalid input length: 1"},
            {"Zm9vY", "", "Invalid input length: 5"},
            {"Zh==", "", "Invalid last symbol 104, offset 1."},
            {"Zm9=", "", "Invalid last symbol 57, offset 2."},
        },
        decode_base64_standard);
}

TEST(Base64, EncodersRoundTripEveryByteAndTailLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // n runs 0 through 8, which covers every tail length modulo 3, then 45, 82 and so on up to
    // 230. Each slice is the last n bytes of 0..255, so the highest byte values are in every slice
    // that is not empty.
    for (std::size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
        auto bytes = all.substr(all.size() - n);
        auto url = encode_base64url(bytes);
        // URL text carries no padding at any length.
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(decode_base64url(url).value(), bytes);
        auto standard = encode_base64_standard(bytes);
        // Standard text is always whole groups of four, padded or not.
        EXPECT_EQ(standard.size() % 4, 0u);
        EXPECT_EQ(decode_base64_standard(standard).value(), bytes);
    }
}

// The encoder as it was first written, a symbol at a time: what both faster paths must match.
std::string reference_base64(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes packed big-endian into 24 bits, emitted as four 6-bit indices from the top.
        // For "foo", acc is 0x666F6F, whose indices 25, 38, 61 and 47 give "Zm9v".
        const std::uint32_t acc = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                  (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                  std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        for (int k = 3; k >= 0; --k) out.push_back(alphabet[(acc >> (6 * k)) & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    // The missing bytes stay zero in the low end of acc, so the last symbol carries no spare bits.
    // One leftover byte gives two symbols and "==", two give three symbols and "=".
    std::uint32_t acc = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) acc |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(alphabet[(acc >> 18) & 0x3F]);
    out.push_back(alphabet[(acc >> 12) & 0x3F]);
    out.push_back(rest == 2 ? alphabet[(acc >> 6) & 0x3F] : '=');
    out.push_back('=');
    return out;
}

// The vector path (where the processor has one) and the portable loop give the reference's text
// for every length up to several vector blocks and the tails after them, over random bytes and
// over every byte value, and write nothing past the text.
TEST(Base64Standard, VectorAndScalarEncodersMatchTheReference) {
    std::string random(4096, '\0');
    std::uint32_t seed = 7;
    for (char& c : random) {
        // A fixed-seed linear congruential sequence, so any failure repeats from run to run; the
        // cast keeps bits 16 to 23 of each state.
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 16);
    }
    std::string all;
    // 768 bytes: every byte value three times in order.
    for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i % 256));
    for (const std::string& source : {random, all}) {
        for (std::size_t n = 0; n <= 260; ++n) {
            // Slices start at offset 0, at offset 1, and at the point that makes them end exactly
            // where the source string ends.
            for (std::size_t at : {std::size_t{0}, std::size_t{1}, source.size() - n}) {
                const std::string_view bytes = std::string_view(source).substr(at, n);
                const std::string expected = reference_base64(bytes);
                for (auto unit : {VectorUnit::Best, VectorUnit::Scalar}) {
                    // Forty guard bytes follow the expected text; the check at the end of the loop
                    // fails if either path writes past the length it reports.
                    std::string out(expected.size() + 40, '#');
                    const std::size_t written = encode_base64_standard_to(bytes, out.data(), unit);
                    ASSERT_EQ(written, expected.size()) << n;
                    EXPECT_EQ(out.substr(0, written), expected) << n << (unit == VectorUnit::Best ? " best" : " scalar");
                    EXPECT_EQ(out.substr(written), std::string(40, '#')) << n;
                }
            }
        }
    }
    EXPECT_EQ(encode_base64_standard(random), reference_base64(random));
}

// Long inputs go through the vector path in blocks of 32 symbols; whatever the block, the bytes
// and the first fault's message must be those of the symbol-by-symbol rules.
TEST(Base64Standard, LongInputsDecodeAndFailExactlyAcrossBlocks) {
    std::string bytes;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes.push_back(static_cast<char>(seed >> 16));
    }
    // 24 bytes encode to exactly 32 symbols, 48 to 64 and 96 to 128. The neighbouring lengths
    // leave a partial block or a padded tail on either side of those block boundaries.
    for (std::size_t n : {0u, 23u, 24u, 25u, 47u, 48u, 72u, 95u, 96u, 97u, 1000u, 3000u}) {
        const std::string raw = bytes.substr(0, n);
        const std::string text = encode_base64_standard(raw);
        EXPECT_EQ(decode_base64_standard(text).value(), raw) << n;
        // A copy, because decoding in place overwrites the text that the next check needs.
        std::string in_place = text;
        auto count = decode_base64_standard_in_place(in_place.data(), in_place.size());
        ASSERT_TRUE(count) << n;
        EXPECT_EQ(in_place.substr(0, *count), raw) << n;
    }

    const std::string text = encode_base64_standard(bytes);  // 4000 symbols, no padding
    struct Fault {
        std::size_t offset;
        char byte;
    };
    // The faults sit on both sides of the first two 32-symbol block boundaries and near both ends
    // of the text. They include a NUL, bytes at and above 0x80, and '=' away from the end, and
    // each must be named as a plain invalid symbol.
    for (Fault f : std::initializer_list<Fault>{{0, '='}, {31, '-'}, {32, '\n'}, {33, ' '}, {63, '_'},
                                                {64, '\x80'}, {100, '\xff'}, {2000, '.'}, {3990, '='},
                                                {3995, '\0'}}) {
        std::string bad = text;
        bad[f.offset] = f.byte;
        // The byte is widened as unsigned, so '\xff' is reported as 255, not -1.
        const std::string message = "Invalid symbol " + std::to_string(static_cast<unsigned char>(f.byte)) +
                                    ", offset " + std::to_string(f.offset) + ".";
        auto copied = decode_base64_standard(bad);
        ASSERT_FALSE(copied) << f.offset;
        EXPECT_EQ(copied.error(), message);
        // This runs after the copying decode because a failed in-place decode may already have
        // overwritten bytes before the fault.
        auto in_place = decode_base64_standard_in_place(bad.data(), bad.size());
        ASSERT_FALSE(in_place) << f.offset;
        EXPECT_EQ(in_place.error(), message);
    }
    // Two faults: the first one is named, even when a later block holds the other.
    std::string two = text;
    // Offset 40 lies in the second 32-symbol block and 200 in the seventh; the earlier offset must
    // be the one reported.
    two[200] = '*';
    two[40] = '#';
    EXPECT_EQ(decode_base64_standard(two).error(), "Invalid symbol 35, offset 40.");
}

TEST(Base64, Rfc4648Vectors) {
    std::filesystem::path file = std::filesystem::path(VANTREL_CORPORA_DIR) / "rfc4648" / "vectors.json";
    REQUIRE_CORPUS(file, "RFC 4648 vectors");
    auto vectors = nlohmann::json::parse(std::ifstream(file));
    int checked = 0;
    for (const auto& v : vectors.at("base64")) {
        // Each entry is checked both ways: encoding "in" must give "out" exactly, and decoding
        // "out" must give back "in".
        EXPECT_EQ(encode_base64_standard(v.at("in").get<std::string>()), v.at("out"));
        EXPECT_EQ(decode_base64_standard(v.at("out").get<std::string>()).value(), v.at("in"));
        ++checked;
    }
    for (const auto& v : vectors.at("base64url_nopad")) {
        EXPECT_EQ(encode_base64url(v.at("in").get<std::string>()), v.at("out"));
        EXPECT_EQ(decode_base64url(v.at("out").get<std::string>()).value(), v.at("in"));
        ++checked;
    }
    // Fails when the vector arrays are present but empty, which would otherwise pass with nothing
    // checked.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vantrel
