#include "text/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/cpu_features.h"

namespace vantrel {
namespace {

// Each loop the escaping runs: the widest the processor has, the 16-byte one and the portable one.
constexpr VectorUnit UNITS[] = {VectorUnit::Best, VectorUnit::Sse2, VectorUnit::Scalar};

const char* unit_name(VectorUnit unit) {
    return unit == VectorUnit::Best ? " best" : unit == VectorUnit::Sse2 ? " sse2" : " scalar";
}

// The text escaped by escape_json_to in calls of at most `room` bytes each, put together.
std::string escaped_in_rooms(std::string_view text, std::size_t room, VectorUnit unit = VectorUnit::Best) {
    std::string out;
    std::vector<char> buffer(room);
    while (!text.empty()) {
        const auto step = escape_json_to(text, buffer.data(), room, unit);
        if (step.read == 0) {
            ADD_FAILURE() << "no progress with a room of " << room;
            break;
        }
        out.append(buffer.data(), step.written);
        text.remove_prefix(step.read);
    }
    return out;
}

// Both writers and the length must agree byte for byte with the bridge's general JSON writer.
TEST(JsonText, MatchesTheJsonWriterAppendedAndStreamed) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const std::vector<std::string> texts = {
        "", "plain", "\"", "\\", "a\"b\\c\nd\re\tf\bg\fh", every_control, "\x7f é 𝄞 \xEF\xBB\xBF",
        "\n\n\n", std::string(1000, 'x') + "\x01" + std::string(1000, '"'), std::string(5000, '\x1f'),
    };
    for (const auto& text : texts) {
        const std::string expected = nlohmann::json(text).dump();
        std::string appended = "prefix";
        append_json_string(appended, text);
        EXPECT_EQ(appended, "prefix" + expected);

        for (VectorUnit unit : UNITS) {
            EXPECT_EQ(json_string_size(text, unit) + 2, expected.size()) << unit_name(unit);
            for (std::size_t room : {6, 7, 111, 112, 113, 4096})
                EXPECT_EQ("\"" + escaped_in_rooms(text, room, unit) + "\"", expected) << room << unit_name(unit);
        }
    }
}

// The escapes are found and counted sixteen or 32 bytes at a time: every byte kind at every place
// around and across those blocks, and several escapes in one block, must still come out as the
// writer's.
TEST(JsonText, AgreesAtEveryPlaceOfABlock) {
    const std::string kinds("\"\\\n\x01\x1f\x7f \0", 8);
    for (std::size_t size = 1; size <= 72; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            for (std::size_t k = 0; k < kinds.size(); ++k) {
                std::string text(size, 'a');
                text[at] = kinds[k];
                text[size - 1 - at] = kinds[(k + 3) % kinds.size()];
                text = std::string("\xc3\xa9").append(text);  // bytes above 0x7F are copied, never escaped
                std::string appended = "{";
                append_json_string(appended, text);
                const std::string expected = nlohmann::json(text).dump();
                EXPECT_EQ(appended, "{" + expected) << size << " " << at << " " << k;
                for (VectorUnit unit : UNITS) {
                    EXPECT_EQ(json_string_size(text, unit) + 2, expected.size())
                        << size << " " << at << " " << k << unit_name(unit);
                    for (std::size_t room : {6, 112, 119, 224, 4096})
                        EXPECT_EQ("\"" + escaped_in_rooms(text, room, unit) + "\"", expected)
                            << size << " " << at << " " << k << " " << room << unit_name(unit);
                }
            }
        }
    }
}

// Every byte value at every place of a block, as JSON writes its character (the bytes above 0x7F,
// parts of longer characters, as they are): the vector loops find and count escapes from tables
// of their own, derived from the writer's, which must agree with it on each byte.
TEST(JsonText, EveryByteValueAtEveryPlaceOfABlock) {
    std::string every_byte, escaped;
    for (int c = 0; c < 256; ++c) {
        const std::string byte(1, static_cast<char>(c));
        every_byte += byte;
        const std::string written = c < 0x80 ? nlohmann::json(byte).dump() : '"' + byte + '"';
        escaped += written.substr(1, written.size() - 2);
    }
    for (std::size_t shift = 0; shift < 64; ++shift) {
        const std::string around(shift, 'a');
        const std::string text = around + every_byte + around;
        const std::string expected = '"' + around + escaped + around + '"';
        std::string appended;
        append_json_string(appended, text);
        EXPECT_EQ(appended, expected) << shift;
        for (VectorUnit unit : UNITS) {
            EXPECT_EQ(json_string_size(text, unit) + 2, expected.size()) << shift << unit_name(unit);
            for (std::size_t room : {6, 224, 4096})
                EXPECT_EQ('"' + escaped_in_rooms(text, room, unit) + '"', expected) << shift << unit_name(unit);
        }
    }
    // Each byte alone among plain ones, at every place of a block: a block whose only escapes
    // have a letter is written by shuffles, one with a \u00xx escape byte by byte.
    for (int c = 0; c < 256; ++c) {
        const std::string byte(1, static_cast<char>(c));
        const std::string written = c < 0x80 ? nlohmann::json(byte).dump() : '"' + byte + '"';
        for (std::size_t at = 0; at < 64; ++at) {
            const std::string text = std::string(at, 'a') + byte + std::string(70 - at, 'b');
            const std::string expected = '"' + std::string(at, 'a') + written.substr(1, written.size() - 2) +
                                         std::string(70 - at, 'b') + '"';
            for (VectorUnit unit : UNITS) {
                EXPECT_EQ(json_string_size(text, unit) + 2, expected.size()) << c << " " << at << unit_name(unit);
                for (std::size_t room : {224, 4096})
                    EXPECT_EQ('"' + escaped_in_rooms(text, room, unit) + '"', expected) << c << " " << at << unit_name(unit);
            }
        }
    }
}

// Text dense with the escapes of two bytes, in every mix a group of eight can hold (each group's
// mask picks its shuffle), with a six-byte escape now and then: the same as the writer's.
TEST(JsonText, DenseEscapesInEveryMix) {
    const std::string kinds("a\"\\\b\t\n\f\r");
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 16; };
    std::string text;
    for (int group = 0; group < 4096; ++group) {
        const unsigned mask = group % 256;
        for (int k = 0; k < 8; ++k) text += (mask >> k) & 1 ? kinds[1 + next() % 7] : kinds[0];
        if (group % 500 == 499) text += '\x01';  // a block written byte by byte, and the groups after it shifted
    }
    const std::string expected = nlohmann::json(text).dump();
    for (VectorUnit unit : UNITS) {
        EXPECT_EQ(json_string_size(text, unit) + 2, expected.size()) << unit_name(unit);
        for (std::size_t room : {6, 224, 300, 65536})
            EXPECT_EQ('"' + escaped_in_rooms(text, room, unit) + '"', expected) << room << unit_name(unit);
    }
}

}  // namespace
}  // namespace vantrel
