#include "local/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "text/json_text.h"
#include "text/text_forms.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(path_); }
    void TearDown() override { fs::remove(path_); }

    void write(const std::string& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    fs::path path_ = testing::per_test_path("qv-log-tail", ".log");
};

Lines numbered(int from, int to) {
    Lines lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

std::string numbered_lines(int from, int to) {
    std::string text;
    for (const std::string& line : numbered(from, to)) text += line + "\n";
    return text;
}

TEST_F(LogFileTest, TailOfAMissingOrShortLog) {
    EXPECT_EQ(log_tail(path_), Lines{});
    write("first\r\nsecond\n\nthird");
    EXPECT_EQ(log_tail(path_), (Lines{"first", "second", "", "third"}));
}

TEST_F(LogFileTest, TailLeavesOutSecretLinesWhole) {
    write("start\nPGPASSWORD=hunter2\nuse token abc\nready\n");
    EXPECT_EQ(log_tail(path_), (Lines{"start", "ready"}));
    write("token 1\nTOKEN 2\nBearer 3\n");
    EXPECT_EQ(log_tail(path_), Lines{});
}

// A secret may go on past its line ("password=" and the value on the next one): both readers
// leave out that next line too, also when the line that carries it onward is just outside what
// is returned, or too long to be held.
TEST_F(LogFileTest, ALineThatCarriesASecretOnwardTakesTheNextWithIt) {
    const std::string long_head(LOG_WINDOW_LINE_BYTES * 3, 'x');
    struct Case {
        std::string text;
        std::size_t wanted;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"start\npassword=\nhunter2\nready\n", 40, {"start", "ready"}},
        {"start\nrun \\\nhunter2\nready\n", 40, {"start", "run \\", "ready"}},
        // The line before the oldest one asked for is read as well.
        {"start\npassword=\nhunter2\nready\n", 2, {"ready"}},
        {"start\n" + long_head + " password=\nhunter2\nready\n", 40,
         {"start", cut_to_bytes(long_head, LOG_WINDOW_LINE_BYTES), "ready"}},
        {"start\nready\n", 40, {"start", "ready"}},
    };
    for (const Case& c : cases) {
        write(c.text);
        auto window = read_log_window(path_, c.wanted);
        ASSERT_TRUE(window) << window.error();
        EXPECT_TRUE(window->lines == c.lines) << ::testing::PrintToString(c.text.substr(0, 40)) << " wanted " << c.wanted;
        if (c.wanted == 40 && c.text.size() < LOG_WINDOW_LINE_BYTES) {
            EXPECT_EQ(log_tail(path_), c.lines);
        }
    }
}

// A secret that opens a block of lines takes the whole block with it: a PEM private key, the
// value of a secret key written as a YAML block scalar, list or mapping, a bracketed list given
// to a secret name.
// Each reader leaves those lines out whatever part of the block its window holds: the tail, and
// the route's window of every size, also when the block began before the window's first line.
// Lines that only mention such words, or blocks given to other names, stay.
TEST_F(LogFileTest, ASecretThatOpensABlockTakesItsLinesWithIt) {
    struct Line {
        std::string text;
        bool kept;
    };
    const std::string key_line(64, 'q');  // base64 of a key, without the mixed case that flags it alone
    std::vector<std::vector<Line>> cases = {
        {{"starting", true},
         {"-----BEGIN RSA PRIVATE KEY-----", false},
         {key_line, false},
         {key_line, false},
         {"Zm9v", false},
         {"-----END RSA PRIVATE KEY-----", false},
         {"after", true}},
        {{"db:", true},
         {"  password: |", false},
         {"    hunter2", false},
         {"", false},
         {"    second line", false},
         {"  host: localhost", true},
         {"description: |", true},
         {"  plain text", true}},
        {{"api_token: >-", false}, {"  abc", false}, {"  def", false}, {"name: app", true}},
        // A list or a mapping given to a secret key: every item of it, also where YAML lets the
        // list stand at the key's own indentation. A list under another key stays.
        {{"passwords:", false}, {"  - one", false}, {"  - two", false}, {"", false}, {"name: app", true}},
        {{"db:", true},
         {"  passwords:", false},
         {"  - one", false},
         {"  -", false},
         {"  - two", false},
         {"  host: localhost", true},
         {"hosts:", true},
         {"  - alpha", true},
         {"  - beta", true}},
        {{"- credentials:", false},
         {"    user: alice", false},
         {"    role: admin", false},
         {"- name: app", true},
         {"- password: |", false},
         {"    hunter2", false},
         {"- name: web", true}},
        {{"PASSWORD = (", false}, {"  hunter2", false}, {"  'sec)ret'", false}, {")", false}, {"done", true}},
        {{"{", true},
         {"  \"passwords\": [", false},
         {"    \"hunter2\",", false},
         {"    \"letmein\"", false},
         {"  ],", false},
         {"  \"steps\": [", true},
         {"    \"build\"", true},
         {"  ]", true},
         {"}", true}},
        // A secret line whose brackets close on it, or that does not end in one, opens nothing.
        {{"token refresh (attempt 2 of 3)", false}, {"next request", true}},
        {{"token refused (see the hosted service", false}, {"next request", true}},
        {{"PASSWORDS = (\"first\",", false}, {"  \"second\")", false}, {"done", true}},
        // An anchor, a tag or a comment after the key's colon: the value is still below it.
        {{"password: &pw", false}, {"  - hunter2", false}, {"  - letmein", false}, {"name: app", true}},
        {{"passwords: # rotate monthly", false},
         {"  - hunter2", false},
         {"- letmein", false},
         {"name: app", true},
         {"hosts: # rotate monthly", true},
         {"  - alpha", true}},
        {{"password: !!binary |", false}, {"  aHVudGVyTEVBSzA5", false}, {"name: app", true}},
        // A plain value that YAML folds over the lines indented deeper than its key; another key's
        // stays.
        {{"db:", true},
         {"  password: hunter", false},
         {"    LEAK10continued", false},
         {"  host: localhost", true},
         {"summary: the run took", true},
         {"  four seconds", true}},
        // A quoted value over several lines, to the line that closes it; a quote inside a word
        // opens no value.
        {{"password: \"first", false}, {"  second", false}, {"  third\"", false}, {"name: app", true}},
        {{"token = 'abc", false}, {"def", false}, {"ghi'", false}, {"after", true}},
        {{"the token isn't valid", false}, {"retrying", false}, {"after", true}},
    };
    // A list of any length under a secret key, past what the blocks that end at a mark take.
    cases.push_back({{"passwords:", false}});
    for (int i = 1; i <= 120; ++i) cases.back().push_back({"  - pw" + std::to_string(i), false});
    cases.back().push_back({"name: app", true});
    // The same in a log whose every line is indented, deeper and less deep by turns, with lines
    // of another key's before it: only the key's own line, far before most windows, hides them.
    cases.push_back({{"  db:", true}, {"    host: localhost", true}, {"      port: 5432", true},
                     {"    password: |", false}});
    for (int i = 1; i <= 75; ++i) {
        cases.back().push_back({"      line " + std::to_string(i), false});
        cases.back().push_back({"          deeper " + std::to_string(i), false});
    }
    cases.back().push_back({"  name: app", true});
    cases.back().push_back({"      listen: 8080", true});
    for (const auto& c : cases) {
        std::string text;
        Lines kept;
        for (const Line& line : c) {
            text += line.text + "\n";
            if (line.kept) kept.push_back(line.text);
        }
        SCOPED_TRACE(text);
        write(text);
        EXPECT_EQ(log_tail(path_), kept);
        for (std::size_t wanted = 1; wanted <= c.size(); ++wanted) {
            Lines expected;
            for (std::size_t i = c.size() - wanted; i < c.size(); ++i) {
                if (c[i].kept) expected.push_back(c[i].text);
            }
            auto window = read_log_window(path_, wanted);
            ASSERT_TRUE(window) << window.error();
            EXPECT_EQ(window->lines, expected) << "wanted " << wanted;
        }
    }
}

// The tail reads lines before its window to see a block that began there: a key whose first
// line lies before the window takes the lines of it inside. Where the bytes read before the
// window hold too few lines to see that far back, the window's first lines go, as far as a block
// could reach. (A long line of key words after the key, left out, lets the tail's budget reach
// back to the window's start.)
TEST_F(LogFileTest, TailLooksBeforeItsWindowForBlocksThatReachIntoIt) {
    const auto secret_line = [](std::size_t size) { return "password=" + std::string(size - 10, 'p') + "\n"; };
    const std::string key_line(64, 'q');
    std::string key = "-----BEGIN PRIVATE KEY-----\n";
    for (int i = 0; i < 40; ++i) key += key_line + "\n";
    const std::string end = "-----END PRIVATE KEY-----\n", last = "after 1\nafter 2\n";
    // The window begins 20 lines before the key's end.
    const std::size_t in_window = 20 * (key_line.size() + 1) + end.size() + last.size();
    write(numbered_lines(1, 100) + key + end + secret_line(LOG_TAIL_READ_BYTES - in_window) + last);
    EXPECT_EQ(log_tail(path_), (Lines{"after 1", "after 2"}));

    std::string short_lines;
    for (int i = 1; i <= 150; ++i) short_lines += "w " + std::to_string(i) + "\n";
    const std::string window = short_lines + secret_line(LOG_TAIL_READ_BYTES - 1000 - short_lines.size() - 6) +
                               "after\n";
    write(std::string(100'000, 'g') + "\n" + window);
    Lines expected = numbered(101, 150);
    for (std::string& line : expected) line.replace(0, 4, "w");
    expected.push_back("after");
    EXPECT_EQ(log_tail(path_), expected);
    // A list under a secret key that began before all that is read, far longer than a block
    // ending at a mark may be: every item read is left out, up to the line that ends it.
    std::string list = "passwords:\n";
    for (int i = 0; i < 40'000; ++i) list += "  - pw" + std::to_string(i) + "\n";
    write(list + "after\n");
    EXPECT_EQ(log_tail(path_), Lines{"after"});
}

TEST_F(LogFileTest, TailKeepsTheLast200Lines) {
    write(numbered_lines(1, 250));
    const Lines tail = log_tail(path_);
    ASSERT_EQ(tail.size(), 200u);
    EXPECT_EQ(tail.front(), "line 51");
    EXPECT_EQ(tail.back(), "line 250");
}

// The read window is the last 262,144 bytes: a log of exactly that size is read whole; one byte
// more and the first line of the window, which may be cut, is dropped.
TEST_F(LogFileTest, TailReadWindowDropsAPossiblyCutFirstLine) {
    const std::string filler(LOG_TAIL_READ_BYTES - 6, 'x');  // not a secret: no other byte
    write("head\n" + filler + "\n");
    ASSERT_EQ(fs::file_size(path_), LOG_TAIL_READ_BYTES);
    Lines tail = log_tail(path_);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0], "head");
    EXPECT_EQ(tail[1], std::string(1024, 'x'));  // longer than the budget: cut

    write("Ahead\n" + filler + "\n");
    tail = log_tail(path_);
    ASSERT_EQ(tail.size(), 1u);  // "head" began at the window's first byte, yet is dropped
    EXPECT_EQ(tail[0], std::string(1024, 'x'));
}

TEST_F(LogFileTest, TailByteBudget) {
    // A line of exactly 65,536 bytes is not cut and never fits: the tail stops before it.
    write("older\n" + std::string(LOG_TAIL_BUDGET_BYTES, 'y') + "\nnewest\n");
    EXPECT_EQ(log_tail(path_), Lines{"newest"});

    // A line of 70,000 bytes comes out as its first 1,024 characters (here two-byte ones).
    std::string wide;
    for (int i = 0; i < 35'000; ++i) wide += "\xC3\xA9";
    write("older\n" + wide + "\nnewest\n");
    Lines tail = log_tail(path_);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[1], wide.substr(0, 2048));

    // Newest first until the budget runs out; everything older than the first line that does
    // not fit stays out, however short. 60,000 + 1 fits, then 6,000 + 1 does not.
    write("s\n" + std::string(6'000, 'q') + "\n" + std::string(60'000, 'r') + "\n");
    tail = log_tail(path_);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].size(), 60'000u);
}

TEST_F(LogFileTest, TailReplacesBadUtf8) {
    write("ok \xFF end\n");
    EXPECT_EQ(log_tail(path_), Lines{"ok \xEF\xBF\xBD end"});
}

TEST(LogWindowSize, DefaultAndCap) {
    EXPECT_EQ(log_window_size(std::nullopt), 40u);
    EXPECT_EQ(log_window_size(0), 0u);
    EXPECT_EQ(log_window_size(7), 7u);
    EXPECT_EQ(log_window_size(5000), 400u);
    EXPECT_EQ(log_window_size(4'294'967'295u), 400u);
}

TEST_F(LogFileTest, WindowCountsEveryLineAndReturnsTheLastOnes) {
    struct Case {
        std::string text;
        std::size_t wanted;
        Lines lines;
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {"", 40, {}, 0},
        {"a\r\nb\n", 40, {"a", "b"}, 2},
        {"a\r\nb", 40, {"a", "b"}, 2},
        {"a\n\n", 40, {"a", ""}, 2},
        {"\n", 40, {""}, 1},
        {"a\nb\r", 40, {"a", "b\r"}, 2},
        {numbered_lines(1, 25), 40, numbered(1, 25), 25},
        {numbered_lines(1, 25), 0, {}, 25},
        {numbered_lines(1, 25), 2, {"line 24", "line 25"}, 25},
        // Secret lines are left out of the window but still counted.
        {"one\npassword=x\nthree\nfour", 3, {"three", "four"}, 4},
    };
    for (const Case& c : cases) {
        write(c.text);
        auto window = read_log_window(path_, c.wanted);
        ASSERT_TRUE(window) << window.error();
        EXPECT_EQ(window->lines, c.lines) << ::testing::PrintToString(c.text) << " wanted " << c.wanted;
        EXPECT_EQ(window->total_lines, c.total) << ::testing::PrintToString(c.text);
    }
}

// Lines and characters that straddle the blocks in which the file is read backwards.
TEST_F(LogFileTest, WindowAcrossReadBlocks) {
    std::string text;
    std::string long_line;
    for (int i = 0; i < 30'000; ++i) long_line += "\xE2\x82\xAC";  // 90,000 bytes of three-byte characters
    text += numbered_lines(1, 5000);
    text += long_line + "\n";
    text += numbered_lines(5001, 5003);
    write(text);

    auto window = read_log_window(path_, 5);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->total_lines, 5004u);
    ASSERT_EQ(window->lines.size(), 5u);
    EXPECT_EQ(window->lines[0], "line 5000");
    // Cut at the last whole character within the limit.
    EXPECT_EQ(window->lines[1], long_line.substr(0, 4095) + std::string(CUT_MARK));
    EXPECT_EQ(window->lines[4], "line 5003");
}

TEST_F(LogFileTest, WindowRefusesAnyBadUtf8) {
    const std::string bad_inputs[] = {
        "fine\n\xFF\n",
        "\x82starts with a continuation byte\n",
        "cut \xE2\x82",
        // Far from the end, outside the lines asked for: the whole file must be UTF-8.
        "\xC0\xAF overlong\n" + numbered_lines(1, 20'000),
        // Four continuation bytes at the start of the last 64 KiB block.
        "zz\x80\x80\x80\x80" + std::string(65'536 - 4, 'z'),
    };
    for (const std::string& bad : bad_inputs) {
        write(bad);
        auto window = read_log_window(path_, 2);
        ASSERT_FALSE(window) << bad.size();
        EXPECT_EQ(window.error(), NOT_UTF8_TEXT);
    }
    // A four-byte character split by that block boundary is well-formed.
    write("a\xF0\x9F\x98\x80" + std::string(65'536 - 3, 'z') + "\n");
    auto window = read_log_window(path_, 2);
    ASSERT_TRUE(window) << window.error();
    const std::string cut_line =
        "a\xF0\x9F\x98\x80" + std::string(LOG_WINDOW_LINE_BYTES - 5, 'z') + std::string(CUT_MARK);
    EXPECT_EQ(window->lines, Lines{cut_line});
}

// A log as large as anyone makes it, without the bytes: each byte is a function of its offset.
// Counts the reads that the window makes of it.
struct MadeUpLog {
    std::uint64_t size;
    std::function<char(std::uint64_t)> byte_at;
    std::size_t reads = 0;
    std::size_t largest_read = 0;

    LogSource source() {
        auto read = [this](std::uint64_t offset, std::span<char> buffer) -> std::expected<std::size_t, int> {
            ++reads;
            largest_read = std::max(largest_read, buffer.size());
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
            for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(offset + i);
            return n;
        };
        return LogSource{size, read};
    }
};

MadeUpLog text_log(std::string text) {
    const auto size = text.size();
    return MadeUpLog{size, [text = std::move(text)](std::uint64_t at) { return text[at]; }};
}

// What one read of the window holds is bounded whatever the file holds: a sparse file of NUL
// bytes without a line feed, one line of many megabytes, many long lines. The file is read once
// through, block by block.
TEST(LogWindowBounds, EveryFileIsReadInBlocksAndEveryLineAndReplyIsCapped) {
    constexpr std::uint64_t MiB = 1 << 20;
    constexpr std::size_t BLOCK = LOG_WINDOW_BLOCK_BYTES;
    const std::string cut = std::string(CUT_MARK);
    // Letters beyond the hex digits, so that no line looks like key material.
    std::string long_lines;  // 400 lines of 1,000 bytes: more than the reply holds
    for (int i = 0; i < 400; ++i) long_lines += std::string(999, static_cast<char>('g' + i % 20)) + "\n";
    std::string nul_lines;
    for (int i = 0; i < 400; ++i) nul_lines += std::string(999, '\0') + "\n";
    struct Case {
        const char* name;
        MadeUpLog log;
        std::size_t wanted;
        std::uint64_t total;
        Lines last_lines;        // the window's last lines
        std::size_t returned;    // how many lines it holds
    };
    Case cases[] = {
        {"64 MiB of NUL bytes, no line feed", MadeUpLog{64 * MiB, [](std::uint64_t) { return '\0'; }}, 400, 1,
         {std::string(LOG_WINDOW_LINE_BYTES, '\0') + cut}, 1},
        {"one line of 10 MiB", MadeUpLog{10 * MiB + 1, [](std::uint64_t at) { return at == 10 * MiB ? '\n' : 'x'; }},
         40, 1, {std::string(LOG_WINDOW_LINE_BYTES, 'x') + cut}, 1},
        {"lines of 1,000 bytes", text_log(long_lines), 400, 400, {std::string(999, 'z')},
         LOG_WINDOW_REPLY_BYTES / 999},
        // Each NUL byte takes six in the reply's JSON, and counts so.
        {"lines of NUL bytes", text_log(nul_lines), 400, 400, {std::string(999, '\0')},
         LOG_WINDOW_REPLY_BYTES / (6 * 999)},
        {"empty", text_log(""), 40, 0, {}, 0},
        // A line feed as the last byte of a block, another as the first byte of the next.
        {"block boundaries", text_log(std::string(BLOCK - 1, 'q') + "\n\n" + std::string(BLOCK - 2, 'r') + "\n"), 40, 3,
         {std::string(LOG_WINDOW_LINE_BYTES, 'q') + cut, "", std::string(LOG_WINDOW_LINE_BYTES, 'r') + cut}, 3},
        {"a line that ends a block exactly", text_log(std::string(BLOCK - 1, 's') + "\n"), 1, 1,
         {std::string(LOG_WINDOW_LINE_BYTES, 's') + cut}, 1},
        // A secret that the cut would split is seen whole, and its line left out.
        {"a key word across the cut",
         text_log(std::string(LOG_WINDOW_LINE_BYTES - 3, 'w') + "password=x\nafter\n"), 40, 2, {"after"}, 1},
    };
    for (Case& c : cases) {
        const auto size = c.log.size;
        auto window = read_log_window(c.log.source(), c.wanted);
        ASSERT_TRUE(window) << c.name << ": " << window.error();
        EXPECT_EQ(window->total_lines, c.total) << c.name;
        ASSERT_EQ(window->lines.size(), c.returned) << c.name;
        ASSERT_GE(window->lines.size(), c.last_lines.size()) << c.name;
        const Lines last(window->lines.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), window->lines.end());
        EXPECT_TRUE(last == c.last_lines) << c.name;
        std::size_t reply_bytes = 0;
        for (const auto& line : window->lines) {
            EXPECT_LE(line.size(), LOG_WINDOW_LINE_BYTES + cut.size()) << c.name;
            reply_bytes += json_string_size(line);
        }
        EXPECT_LE(reply_bytes, LOG_WINDOW_REPLY_BYTES) << c.name;
        EXPECT_EQ(c.log.reads, (size + BLOCK - 1) / BLOCK) << c.name;
        EXPECT_LE(c.log.largest_read, BLOCK) << c.name;
    }
}

// A log is read as it is written: a link at its name is not followed (it could name any file of
// the user's), and a pipe is not waited on.
TEST_F(LogFileTest, WindowOfAMissingFileALinkOrAPipe) {
    auto missing = read_log_window(path_, 40);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    testing::TempFolder elsewhere("qv-log-tail-link");
    std::ofstream(elsewhere / "private.txt") << "a private line\n";
    fs::create_symlink(elsewhere / "private.txt", path_);
    auto link = read_log_window(path_, 40);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(log_tail(path_), Lines{});
    fs::remove(path_);

    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    auto pipe = read_log_window(path_, 40);  // refused, not waited on
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error(), "not a regular file");
    EXPECT_EQ(log_tail(path_), Lines{});
}

}  // namespace
}  // namespace vantrel
