#include "bridge/file_reply_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "http/server.h"
#include "testing/file_body_seam.h"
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
    std::string body = "{\"content\":";
    append_json_string(body, bytes);
    return body + ",\"mirror_guard\":true}";
}

std::string whole_base64_body(const std::string& bytes) { return "{\"b64\":\"" + encode_base64_standard(bytes) + "\"}"; }

// A budget that never runs short, for the tests of what the bodies hold.
constexpr std::uint64_t AMPLE = std::uint64_t{1} << 32;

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

std::expected<std::shared_ptr<BodySource>, FileBodyFailure> make_body(bool text, const std::filesystem::path& path,
                                                                      ReplyBudget& budget, FileBodyHook* hook = nullptr) {
    PartThreads threads(FILE_READING_THREADS);  // ended with the body's first reading
    return text ? text_file_body(open_file(path), budget, threads, hook)
                : base64_file_body(open_file(path), budget, threads, hook);
}

std::string failure_text(const FileBodyFailure& failure) {
    if (const auto* io = std::get_if<IoFailure>(&failure)) return io->description();
    return "no room for the reply";
}

// How a file is read: held whole (the default for files of this size), or streamed from it, its
// first reading in one part or split into parts of a piece, joined at each piece boundary.
struct Way {
    const char* name;
    std::uint64_t hold_up_to;
    std::uint64_t least_part = FILE_PART_LEAST;
};
constexpr Way WAYS[] = {{"held", FILE_HELD_WHOLE_UP_TO}, {"streamed", 0}, {"streamed in parts", 0, PIECE}};

// Both bodies, held or streamed and taken in rooms of the server's size and of sizes that cut
// them anywhere, are the whole-string replies byte for byte; a file that is not UTF-8 is refused
// before any byte. Each gives its share of the budget back when it ends.
TEST(FileReplyBody, StreamedBodiesAreTheWholeRepliesByteForByte) {
    testing::TempFolder folder;
    const auto path = folder / "file";
    ReplyBudget budget(AMPLE);
    for (const auto& c : file_cases()) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        const auto expected_text = whole_text_body(c.bytes);
        const std::string expected_b64 = whole_base64_body(c.bytes);
        for (const Way& way : WAYS) {
            SCOPED_TRACE(way.name);
            testing::FileBodySeam seam{{}, way.hold_up_to, way.least_part};
            for (std::size_t room : {std::size_t{512} << 10, std::size_t{4099}, std::size_t{13}}) {
                SCOPED_TRACE(room);
                auto text = make_body(true, path, budget, &seam);
                if (!expected_text) {
                    ASSERT_FALSE(text);
                    EXPECT_EQ(failure_text(text.error()), NOT_UTF8);
                } else {
                    ASSERT_TRUE(text) << failure_text(text.error());
                    EXPECT_EQ((*text)->size(), expected_text->size());
                    auto body = drain(**text, room);
                    ASSERT_TRUE(body) << body.error();
                    EXPECT_TRUE(*body == *expected_text);
                }
                auto b64 = make_body(false, path, budget, &seam);
                ASSERT_TRUE(b64) << failure_text(b64.error());
                EXPECT_EQ((*b64)->size(), expected_b64.size());
                auto body = drain(**b64, room);
                ASSERT_TRUE(body) << body.error();
                EXPECT_TRUE(*body == expected_b64);
            }
        }
        EXPECT_EQ(budget.in_use(), 0u);
    }
}

// What happens to the file between the two readings, and what the reply must then be: the file
// as it was when the read began where its first bytes stayed the same (a file that grows, one
// renamed over, one whose mode changed); where they changed, a file held whole is read again,
// and a streamed one, whose head is out, gives no complete body.
TEST(FileReplyBody, OnlyAChangeOfTheFilesBytesIsAChange) {
    testing::TempFolder folder;
    const auto path = folder / "file";
    ReplyBudget budget(AMPLE);
    // A file read in one piece (once only before it was held whole) and one of several.
    for (const std::size_t size : {PIECE / 2, 2 * PIECE + 5}) {
        SCOPED_TRACE(size);
        const std::string before = text_of(size);
        const std::string rewritten = with(before, 10, "Z");
        const std::string shorter = before.substr(0, before.size() - 1);
        // The first two pieces (halves of the one-piece file) trade places.
        const std::size_t block = std::min(size / 2, PIECE);
        const std::string traded = before.substr(block, block) + before.substr(0, block) + before.substr(2 * block);
        auto overwrite = [&](std::string_view bytes) {
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        };
        struct Case {
            const char* name;
            std::function<void()> change;  // done at the first reading's end
            bool every_time;               // else only at the first
            // The body when the file is held whole (empty: the failure FILE_CHANGED_WHILE_READ),
            // and whether a streamed one is complete (it then is `before`).
            std::string held;
            bool streamed_complete;
        };
        const Case cases[] = {
            {"appended", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }, true, before, true},
            {"renamed over",
             [&] {
                 write_file(folder / "new", rewritten);
                 std::filesystem::rename(folder / "new", path);
             },
             true, before, true},
            {"mode changed",
             [&] {
                 static bool toggle = false;
                 toggle = !toggle;
                 using enum std::filesystem::perms;
                 std::filesystem::permissions(path, toggle ? owner_read : owner_read | owner_write);
             },
             true, before, true},
            {"a byte rewritten once", [&] { overwrite(rewritten); }, false, rewritten, false},
            {"cut shorter once", [&] { std::filesystem::resize_file(path, shorter.size()); }, false, shorter, false},
            // Each piece holds the same bytes as before, at another place.
            {"two pieces traded once", [&] { overwrite(traded); }, false, traded, false},
            {"rewritten at every reading",
             [&] {
                 static char next = 'A';
                 overwrite(with(before, 10, std::string(1, next++)));
             },
             true, "", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
#ifdef _WIN32
            // Windows replaces no file that is held open: the save fails, not the read.
            if (std::string_view(c.name) == "renamed over") continue;
#endif
            for (const Way& way : WAYS) {
                SCOPED_TRACE(way.name);
                for (bool text : {true, false}) {
                    SCOPED_TRACE(text ? "text" : "base64");
                    // (Windows refuses to remove a file left read-only.)
                    if (std::filesystem::exists(path))
                        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
                    std::filesystem::remove(path);
                    write_file(path, before);
                    int readings = 0;
                    testing::FileBodySeam seam{[&] {
                        if (readings++ == 0 || c.every_time) c.change();
                    },
                                               way.hold_up_to, way.least_part};
                    auto body = make_body(text, path, budget, &seam);
                    const bool held = way.hold_up_to != 0;
                    if (held && c.held.empty()) {
                        ASSERT_FALSE(body);
                        EXPECT_EQ(failure_text(body.error()), FILE_CHANGED_WHILE_READ);
                        EXPECT_EQ(readings, 1 + FILE_READ_RESTARTS);
                        continue;
                    }
                    ASSERT_TRUE(body) << failure_text(body.error());
                    auto drained = drain(**body, 512 << 10);
                    const std::string& expected = held ? c.held : before;
                    if (held || c.streamed_complete) {
                        ASSERT_TRUE(drained) << drained.error();
                        EXPECT_TRUE(*drained == (text ? *whole_text_body(expected) : whole_base64_body(expected)));
                    } else {
                        ASSERT_FALSE(drained);
                        EXPECT_EQ(drained.error(), FILE_CHANGED_WHILE_READ);
                    }
                }
            }
        }
    }
}

// A file rewritten in place to the same size between its two readings, so that its text escapes
// to another length: a streamed body never comes complete, in rooms of any size. Where its length
// is a whole number of the server's pieces and the text grew by more than the file's last piece,
// the text read before that piece would fill the last room exactly, and the piece, whose reading
// completes the check, would never be read. Held whole, the file is read again.
TEST(FileReplyBody, ATextThatEscapesToAnotherLengthNeverMakesACompleteBody) {
    testing::TempFolder folder;
    const auto path = folder / "file";
    ReplyBudget budget(AMPLE);
    const std::size_t frame = whole_text_body("")->size();
    constexpr std::size_t ALL = STREAMED_BODY_PIECE;  // the server's room
    const struct {
        const char* name;
        std::size_t body;       // the reply's length, as the first reading measured it
        std::size_t at, bytes;  // the bytes changed, from the file's start, or its end when `at` is 0
        char was, now;          // '"' escaping to two bytes
    } cases[] = {
        {"longer by a piece, two whole rooms", 2 * ALL, 1, PIECE, 'a', '"'},
        {"longer by a piece, one whole room", ALL, 1, PIECE, 'a', '"'},
        {"longer by a piece, not whole rooms", 2 * ALL + 1000, 1, PIECE, 'a', '"'},
        {"longer by a byte at the end, two whole rooms", 2 * ALL, 0, 1, 'a', '"'},
        {"shorter by a piece, two whole rooms", 2 * ALL, 1, PIECE, '"', 'a'},
        {"shorter by a byte, not whole rooms", 2 * ALL + 1000, 0, 1, '"', 'a'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = c.body - frame - (c.was == '"' ? c.bytes : 0);
        const std::size_t at = c.at != 0 ? c.at : size - c.bytes - 1;
        const std::string before = with(std::string(size, 'a'), at, std::string(c.bytes, c.was));
        const std::string after = with(before, at, std::string(c.bytes, c.now));
        ASSERT_EQ(whole_text_body(before)->size(), c.body);
        for (const Way& way : WAYS) {
            SCOPED_TRACE(way.name);
            for (std::size_t room : {ALL, std::size_t{4099}, std::size_t{13}}) {
                SCOPED_TRACE(room);
                write_file(path, before);
                auto rewrite = [&] { std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << after; };
                testing::FileBodySeam seam{rewrite, way.hold_up_to, way.least_part};
                auto body = make_body(true, path, budget, &seam);
                ASSERT_TRUE(body) << failure_text(body.error());
                auto drained = drain(**body, room);
                if (way.hold_up_to != 0) {
                    ASSERT_TRUE(drained) << drained.error();
                    EXPECT_TRUE(*drained == *whole_text_body(after));
                } else {
                    ASSERT_FALSE(drained);
                    EXPECT_EQ(drained.error(), FILE_CHANGED_WHILE_READ);
                }
            }
        }
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

// A reply's memory is a share of the budget until its body ends: a second reply that finds no
// room is refused, a larger file's reply leaves room for a file held whole, and both get
// through once the first body has ended.
TEST(FileReplyBody, RepliesHoldTheirMemoryInTheBudget) {
    testing::TempFolder folder;
    const auto small = folder / "small", large = folder / "large";
    write_file(small, text_of(600 << 10));
    write_file(large, text_of(2 << 20));
    // Files of up to 1 MiB held whole. The small one takes 1,640 KiB (itself, its scratch piece,
    // the server's buffers for the longest body it could give) while it is read and keeps 1,624
    // KiB (itself and the buffers) until its body ends; the large one's reply takes 1,220 KiB
    // and leaves 1 MiB.
    ReplyBudget budget(2400 << 10);
    testing::FileBodySeam seam{{}, 1 << 20};
    {
        auto first = make_body(true, small, budget, &seam);
        ASSERT_TRUE(first);
        EXPECT_GE(budget.in_use(), std::uint64_t{600} << 10);
        auto second = make_body(true, small, budget, &seam);
        ASSERT_FALSE(second);
        EXPECT_TRUE(std::holds_alternative<NoRoomForReply>(second.error()));
        auto streamed = make_body(false, large, budget, &seam);
        ASSERT_FALSE(streamed);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    auto streamed = make_body(false, large, budget, &seam);
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(drain(**streamed, 512 << 10));
}

}  // namespace
}  // namespace vantrel
