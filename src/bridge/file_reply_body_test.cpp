#include "bridge/file_reply_body.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "text/base64.h"
#include "text/json_text.h"
#include "text/utf8.h"

namespace vantrel {
namespace {

constexpr std::size_t PIECE = FILE_BODY_PIECE;

// The replies as they were made whole before they were streamed: the reference.
std::expected<std::string, std::string> whole_text_body(const std::string& bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(std::string(NOT_UTF8));
    std::string body = "{\"content\":\"" + bytes;
    escape_json_in_place(body, 12);
    return body + "\",\"mirror_guard\":true}";
}

std::string whole_base64_body(const std::string& bytes) { return "{\"b64\":\"" + encode_base64_standard(bytes) + "\"}"; }

// The body as the server takes it, in rooms of `room` bytes; the failure's text when the source
// fails, or a fault of the source's own contract.
std::expected<std::string, std::string> drain(BodySource& source, std::size_t room) {
    std::string out;
    std::vector<char> buffer(room);
    while (out.size() < source.size()) {
        // As the server asks: first without waiting, then where it may wait.
        auto made = source.fill(buffer, false);
        if (made && *made == 0) made = source.fill(buffer, true);
        if (!made) return std::unexpected(made.error());
        if (*made == 0 || out.size() + *made > source.size())
            return std::unexpected(std::string("a piece out of bounds"));
        out.append(buffer.data(), *made);
    }
    return out;
}

ReadableFile open_file(const std::filesystem::path& path) {
    auto file = system_file_system().open_regular(path);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    return std::move(*file);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Text of `size` bytes: letters, with an escape now and then.
std::string text_of(std::size_t size) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = i % 61 == 60 ? '"' : i % 97 == 96 ? '\n' : static_cast<char>('a' + i % 26);
    return text;
}

std::string with(std::string text, std::size_t at, std::string_view bytes) {
    text.replace(at, bytes.size(), bytes);
    return text;
}

struct FileCase {
    std::string name;
    std::string bytes;
};

// Empty and one-piece files; sizes around the first two piece boundaries (a multiple of three,
// so also each place of a base64 group); a character of two, three and four bytes and an
// escape at every place across a boundary; bytes that are not UTF-8 at the start, at a boundary
// (a sequence cut there and never finished) and at the very end; every byte value.
std::vector<FileCase> file_cases() {
    std::vector<FileCase> cases = {{"empty", ""}, {"small", "h\u00e9llo \"w\"\t\x01"}, {"one piece", text_of(PIECE)}};
    for (std::size_t pieces : {1, 2})
        for (int delta = -3; delta <= 3; ++delta)
            cases.push_back({"size " + std::to_string(pieces) + "P" + std::to_string(delta),
                             text_of(pieces * PIECE + delta)});
    for (std::string_view character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\"", "\x01", "\\"}) {
        for (std::size_t back = 1; back <= character.size() + 1; ++back)
            cases.push_back({"character " + std::to_string(character.size()) + " at P-" + std::to_string(back),
                             with(text_of(2 * PIECE + 5), PIECE - back, character)});
    }
    const std::string plain = text_of(2 * PIECE + 7);
    cases.push_back({"invalid at start", with(plain, 0, "\xFF")});
    cases.push_back({"invalid at P-1", with(plain, PIECE - 1, "\x80")});
    cases.push_back({"invalid at P", with(plain, PIECE, "\xC0\xAF")});
    cases.push_back({"cut at P, never finished", with(plain, PIECE - 2, "\xE2\x82")});
    cases.push_back({"four-byte lead at P-1, one continuation", with(plain, PIECE - 1, "\xF0\x9F")});
    cases.push_back({"truncated at the end", plain + "\xE2\x82"});
    cases.push_back({"surrogate across P", with(plain, PIECE - 1, "\xED\xA0\x80")});
    std::string all;
    for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<char>(i % 256));
    cases.push_back({"every byte", all});
    return cases;
}

// Both bodies, taken in rooms of the server's size and of sizes that cut them anywhere, are the
// whole-string replies byte for byte; a file that is not UTF-8 is refused before any byte.
TEST(FileReplyBody, StreamedBodiesAreTheWholeRepliesByteForByte) {
    testing::TempFolder folder;
    const auto path = folder / "file";
    for (const auto& c : file_cases()) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        const auto expected_text = whole_text_body(c.bytes);
        const std::string expected_b64 = whole_base64_body(c.bytes);
        for (std::size_t room : {std::size_t{512} << 10, std::size_t{4099}, std::size_t{13}}) {
            SCOPED_TRACE(room);
            auto text = text_file_body(open_file(path));
            if (!expected_text) {
                ASSERT_FALSE(text);
                EXPECT_EQ(text.error().description(), NOT_UTF8);
            } else {
                ASSERT_TRUE(text) << text.error().description();
                EXPECT_EQ((*text)->size(), expected_text->size());
                auto body = drain(**text, room);
                ASSERT_TRUE(body) << body.error();
                EXPECT_TRUE(*body == *expected_text);
            }
            auto b64 = base64_file_body(open_file(path));
            ASSERT_TRUE(b64) << b64.error().description();
            EXPECT_EQ((*b64)->size(), expected_b64.size());
            auto body = drain(**b64, room);
            ASSERT_TRUE(body) << body.error();
            EXPECT_TRUE(*body == expected_b64);
        }
    }
}

// A file rewritten between the two readings, its size kept, never gives a complete body: the
// source fails before the last bytes. A file cut shorter fails the same way.
TEST(FileReplyBody, AFileChangedBetweenTheReadingsGivesNoCompleteBody) {
    testing::TempFolder folder;
    const auto path = folder / "file";
    const std::string bytes = text_of(2 * PIECE + 5);
    const std::function<void()> changes[] = {
        [&] {
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(10);
            file.put('Z');
        },
        [&] { std::filesystem::resize_file(path, bytes.size() - 1); },
    };
    for (const auto& change : changes) {
        for (bool text : {true, false}) {
            SCOPED_TRACE(text ? "text" : "base64");
            write_file(path, bytes);
            FileBodySeam seam{change};
            auto body = text ? text_file_body(open_file(path), seam) : base64_file_body(open_file(path), seam);
            ASSERT_TRUE(body) << body.error().description();
            auto drained = drain(**body, 512 << 10);
            ASSERT_FALSE(drained);
            EXPECT_EQ(drained.error(), FILE_CHANGED_WHILE_READ);
        }
    }
}

}  // namespace
}  // namespace vantrel
