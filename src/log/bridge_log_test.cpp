#include "log/bridge_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "testing/test_files.h"

namespace vantrel {
namespace {

using testing::read_file;

class BridgeLogTest : public ::testing::Test {
protected:
    testing::TempFolder dir_{"qv-log-test"};
    // The default place: a temporary folder of the user's alone, so the logs go straight into it.
    testing::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
    testing::ScopedEnv log_env_{"QV_BRIDGE_LOG", std::nullopt};
};

TEST_F(BridgeLogTest, WritesOneTimestampedLinePerMessage) {
    auto log = dir_ / "bridge.log";
    log_env_.set(log.string());
    bridge_log("hello");
    auto text = read_file(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("([0-9]+) hello\n"))) << text;
    EXPECT_GT(std::stoull(m[1].str()), 1'600'000'000ull);
}

// Whatever a message carries, it is one line of the file and of the echo: a caller's line break
// cannot start a line that reads as an entry of its own (a forged "PANIC", say).
TEST_F(BridgeLogTest, AMessageNeverSpansTwoLines) {
    auto log = dir_ / "bridge.log";
    log_env_.set(log.string());
    const std::pair<std::string, std::string> cases[] = {
        {"target=all\n123 PANIC: injected", "target=all\\n123 PANIC: injected"},
        {"origin http://a\r\n9 x", "origin http://a\\r\\n9 x"},
        {"lone\rreturn", "lone\\rreturn"},
        {"nel\xC2\x85sep\xE2\x80\xA8par\xE2\x80\xA9", "nel\\u{85}sep\\u{2028}par\\u{2029}"},
        {"esc\x1b[2Jtab\tnul" + std::string(1, '\0') + "del\x7f", "esc\\u{1b}[2Jtab\\tnul\\0del\\u{7f}"},
        {"C:\\Users\\ann \"é\" \xFF", "C:\\Users\\ann \"é\" \xFF"},  // backslashes and bytes kept
    };
    ::testing::internal::CaptureStderr();
    for (const auto& [message, written] : cases) bridge_log(message);
    const std::string echo = ::testing::internal::GetCapturedStderr();

    std::istringstream file(read_file(log));
    std::string line;
    for (const auto& [message, written] : cases) {
        ASSERT_TRUE(std::getline(file, line));
        EXPECT_EQ(line.substr(line.find(' ') + 1), written);
        EXPECT_NE(echo.find("[bridge] " + written + "\n"), std::string::npos) << echo;
    }
    EXPECT_FALSE(std::getline(file, line)) << line;
}

TEST_F(BridgeLogTest, RotatesOnlyAboveThresholdAndReplacesOldGeneration) {
    auto log = dir_ / "bridge.txt";
    auto old = dir_ / "bridge.log.old";
    log_env_.set(log.string());
    std::ofstream(old) << "older";
    std::ofstream(log, std::ios::binary) << std::string(LOG_ROTATE_BYTES, 'x');
    bridge_log("at threshold");
    auto size_after = std::filesystem::file_size(log);
    EXPECT_GT(size_after, LOG_ROTATE_BYTES);  // exactly 1 MiB is appended to
    EXPECT_EQ(read_file(old), "older");
    bridge_log("rotate now");
    EXPECT_EQ(std::filesystem::file_size(old), size_after);
    EXPECT_NE(read_file(log).find(" rotate now\n"), std::string::npos);
    EXPECT_LT(std::filesystem::file_size(log), 100u);
}

// The bridge log may sit in a shared folder: another user may plant a link under its name.
// Lines never go through it (they go to the default place), and a link to a large file is not
// rotated either.
TEST_F(BridgeLogTest, PlantedLinksAreNeitherWrittenThroughNorRotated) {
    auto log = dir_ / "bridge.log";
    log_env_.set(log.string());
    std::ofstream(dir_ / "victim", std::ios::binary) << std::string(LOG_ROTATE_BYTES + 1, 'v');
    std::filesystem::create_symlink(dir_ / "victim", log);
    bridge_log("not through the link");
    EXPECT_EQ(std::filesystem::file_size(dir_ / "victim"), LOG_ROTATE_BYTES + 1);
    EXPECT_TRUE(std::filesystem::is_symlink(log));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / "bridge.log.old")));
    EXPECT_NE(read_file(dir_ / "vantrel-bridge.log").find(" not through the link\n"), std::string::npos);

    // A pipe under the name does not hold the caller up.
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    bridge_log("not into the pipe");
}

TEST_F(BridgeLogTest, PathRules) {
    EXPECT_EQ(rotated_log_path("/a/vantrel-bridge.log"), "/a/vantrel-bridge.log.old");
    EXPECT_EQ(rotated_log_path("/a/out.txt"), "/a/out.log.old");
    EXPECT_EQ(rotated_log_path("/a/noext"), "/a/noext.log.old");
    EXPECT_EQ(rotated_log_path("/a/.hidden"), "/a/.hidden.log.old");

    log_env_.set("");
    EXPECT_EQ(bridge_log_path(), dir_ / "vantrel-bridge.log");
    log_env_.set("bad\xff");
    EXPECT_EQ(bridge_log_path(), dir_ / "vantrel-bridge.log");
    log_env_.set("rel.log");
    EXPECT_EQ(bridge_log_path(), "rel.log");
}

TEST_F(BridgeLogTest, MissingFolderLosesTheLine) {
    auto log = dir_ / "missing" / "bridge.log";
    log_env_.set(log.string());
    bridge_log("lost");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(BridgeLogTest, SidecarLogIsRotatedWhenOpenedAndNeverReachedThroughALink) {
    const auto log = dir_ / "sidecar.log";
    ::setenv("QV_SIDECAR_LOG", log.c_str(), 1);
    std::ofstream(log) << std::string(LOG_ROTATE_BYTES + 1, 'x');
    {
        auto file = open_sidecar_log();
        ASSERT_TRUE(file);
        std::fputs("fresh\n", file.get());
    }
    EXPECT_EQ(read_file(log), "fresh\n");
    EXPECT_EQ(std::filesystem::file_size(dir_ / "sidecar.log.old"), LOG_ROTATE_BYTES + 1);

    // A link planted under the log's name (in a shared folder, say) is not opened: the output
    // goes to the default place. Anything but a regular file is refused.
    std::filesystem::remove(log);
    std::ofstream(dir_ / "victim") << "keep";
    std::filesystem::create_symlink(dir_ / "victim", log);
    {
        auto file = open_sidecar_log();
        ASSERT_TRUE(file);
        std::fputs("elsewhere\n", file.get());
    }
    EXPECT_EQ(read_file(dir_ / "victim"), "keep");
    EXPECT_EQ(read_file(dir_ / "vantrel-sidecar.log"), "elsewhere\n");
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    EXPECT_FALSE(open_sidecar_log());
    ::unsetenv("QV_SIDECAR_LOG");
}

}  // namespace
}  // namespace vantrel
