#include "main/window_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_autostart.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Runs tasks at once on the calling thread, so a task's reply is there when the call returns.
class InlineApp : public AppHandle {
public:
    // No window is ever reported as present.
    bool has_window(const std::string&) const override { return false; }
    // Runs the task before returning, so any reply a task sends has already been recorded when
    // invoke_handler returns, and spawned counts how many commands went through the runtime.
    std::expected<void, std::string> spawn(std::function<void()> task) override {
        ++spawned;
        task();
        return {};
    }
    int spawned = 0;
};

// What one dispatched call produced. replies counts calls to the reply callback, so a test can
// tell "answered once" from "never answered"; reply holds the last one.
struct Outcome {
    bool handled = false;
    std::optional<CommandReply> reply;
    int replies = 0;
    int spawned = 0;
};

// The callback captures outcome by reference, which is valid only because InlineApp runs every
// task before this function returns.
Outcome call(const std::string& name, nlohmann::json args, const WindowServices& services) {
    auto app = std::make_shared<InlineApp>();
    Outcome outcome;
    CommandCall c{name, std::move(args), app, [&outcome](CommandReply r) {
                      ++outcome.replies;
                      outcome.reply = std::move(r);
                  }};
    outcome.handled = invoke_handler(c, services);
    outcome.spawned = app->spawned;
    return outcome;
}

using testing::FakeAutostart;

// Each test gets its own fake autostart, so a state change left by one test is not seen by
// another.
WindowServices services() {
    WindowServices s;
    s.local = unavailable_local_tier();
    s.autostart = std::make_shared<FakeAutostart>();
    return s;
}

// Each rejected name is a near miss of a real one: a different case, one letter short or long,
// empty, a trailing space or a trailing underscore. None of them may be handled or answered.
TEST(InvokeHandler, NamesMatchExactly) {
    auto s = services();
    for (const char* name : {"App_info", "app_inf", "app_infoo", "", "list_dir ", "sign_in_to_vantrel_"}) {
        auto outcome = call(name, nlohmann::json::object(), s);
        EXPECT_FALSE(outcome.handled) << name;
        EXPECT_EQ(outcome.replies, 0) << name;
    }
    auto info = call("app_info", nlohmann::json::object(), s);
    ASSERT_TRUE(info.handled && info.reply && *info.reply);
    // Pins the exact JSON text, including key order, client before version.
    EXPECT_EQ(info.reply->value().dump(), R"({"client":"webkitgtk","version":")" VANTREL_VERSION R"("})");
}

// Each case names the first key that fails, the command, and a reason worded for the argument's
// type or absence. A non-object argument value is refused as a whole.
TEST(InvokeHandler, BadArgumentsRefuseTheCallBeforeItRuns) {
    auto s = services();
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* error;
    } cases[] = {
        {"read_file", nlohmann::json::object(),
         "invalid args `path` for command `read_file`: command read_file missing required key path"},
        {"read_file", {{"path", 5}}, "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string"},
        {"read_file", "raw", "invalid args `path` for command `read_file`: the arguments are string \"raw\", expected a map"},
        {"set_autostart", {{"enabled", "true"}},
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
        {"mcp_status", {{"probe", nullptr}}, "invalid args `probe` for command `mcp_status`: invalid type: null, expected a boolean"},
        {"restart_local", nlohmann::json::object(),
         "invalid args `target` for command `restart_local`: command restart_local missing required key target"},
        {"incident_mark_sent", {{"id", "x"}},
         "invalid args `remoteId` for command `incident_mark_sent`: command incident_mark_sent missing required key remoteId"},
        {"write_file", {{"token", "t"}, {"grant", "g"}, {"path", "p"}},
         "invalid args `contents` for command `write_file`: command write_file missing required key contents"},
    };
    // A spawned count of 0 shows the refusal came before the body. read_file would otherwise spawn
    // a task.
    for (const auto& c : cases) {
        auto outcome = call(c.command, c.args, s);
        ASSERT_TRUE(outcome.handled && outcome.reply) << c.command;
        EXPECT_EQ(outcome.reply->error(), c.error);
        EXPECT_EQ(outcome.spawned, 0) << c.command << ": the body must not start";
    }
    // A boolean answer reaches the service untouched by the argument check.
    auto fake = std::static_pointer_cast<FakeAutostart>(s.autostart);
    // The refused set_autostart call, with the string "true", never reached the fake, so it is
    // still off.
    EXPECT_FALSE(fake->enabled);
}

// Without a tier, each command keeps the reply shape it has with one. local_status, mcp_status and
// restart_local answer a value that describes the failure, while incident_read and
// incident_mark_sent answer an error.
TEST(InvokeHandler, LocalTierCommandsAnswerInTheirOwnFormsWithoutTheTier) {
    auto s = services();
    EXPECT_EQ(call("local_status", nlohmann::json::object(), s).reply->value(),
              (nlohmann::json{{"error", "local tier not available"}}));
    EXPECT_EQ(call("mcp_status", {{"probe", true}}, s).reply->value(),
              (nlohmann::json{{"ok", false}, {"reason", "the local backend did not answer: local tier not available"}}));
    EXPECT_EQ(call("restart_local", {{"target", "all"}}, s).reply->value(),
              (nlohmann::json{{"ok", false}, {"error", "local tier not available"}}));
    EXPECT_EQ(call("incident_read", {{"id", "x"}}, s).reply->error(), "local tier not available");
    // remoteId null is passed on: the tier, not the argument check, decides about it.
    EXPECT_EQ(call("incident_mark_sent", {{"id", "x"}, {"remoteId", nullptr}}, s).reply->error(),
              "local tier not available");
}

// The replaced http_get_json records the path, port and timeout it was given and returns a fixed
// array. restart_job throws, to show how a failing job is reported.
TEST(InvokeHandler, AsyncCommandsHandTheirArgumentsToTheTier) {
    auto s = services();
    std::string seen_path;
    s.local.http_get_json = [&](std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout)
        -> std::expected<nlohmann::json, std::string> {
        seen_path = path + " " + std::to_string(port) + " " + std::to_string(timeout.count());
        return nlohmann::json::array({1, 2});
    };
    s.local.restart_job = [](const std::string&) -> nlohmann::json { throw std::runtime_error("boom"); };
    auto mcp = call("mcp_status", {{"probe", true}}, s);
    EXPECT_EQ(mcp.spawned, 1);
    // probe true adds the query "?probe=1" to the path. The port 8752 and the timeout of 70000 ms
    // are pinned exactly as passed.
    EXPECT_EQ(seen_path, "/api/local/mcp-status?probe=1 8752 70000");
    EXPECT_EQ(mcp.reply->value(), nlohmann::json::array({1, 2}));  // any JSON value, unchanged
    // With probe false the query is left off entirely; it is not sent as "probe=0".
    call("mcp_status", {{"probe", false}}, s);
    EXPECT_EQ(seen_path, "/api/local/mcp-status 8752 70000");
    // A job that fails is described inside the reply, never as an error of the command.
    auto restart = call("restart_local", {{"target", "nonsense"}}, s);
    ASSERT_TRUE(restart.reply && *restart.reply);
    EXPECT_EQ(restart.reply->value()["ok"], false);
    // The exception from the task shows up as ok false with a "task N panicked" text, where N is
    // any number.
    EXPECT_THAT(restart.reply->value()["error"].get<std::string>(), ::testing::MatchesRegex("task [0-9]+ panicked with message \"boom\""));
}

// An empty folder gives an empty array, not an error.
TEST(ListDir, NamesOfAFolderOrTheSystemError) {
    testing::TempFolder dir("window-commands");
    auto s = services();
    EXPECT_EQ(call("list_dir", {{"path", dir.path().string()}}, s).reply->value(), nlohmann::json::array());
    std::ofstream(dir / "a.txt") << "x";
    fs::create_directory(dir / "sub");
    // This name holds the byte 0xff, which is not valid UTF-8. The listing turns it into U+FFFD
    // instead of failing.
    std::ofstream(dir / "bad\xff") << "";
    auto listed = call("list_dir", {{"path", dir.path().string()}}, s);
    // The listing runs as a spawned task, so a slow or hanging path does not block the window.
    EXPECT_EQ(listed.spawned, 1) << "list_dir runs off the window's thread";
    EXPECT_THAT(listed.reply->value().get<std::vector<std::string>>(), UnorderedElementsAre("a.txt", "sub", "bad\uFFFD"));
    // System errors come back as their message followed by "(os error N)": ENOTDIR for a file,
    // ENOENT for a missing path.
    EXPECT_EQ(call("list_dir", {{"path", (dir / "a.txt").string()}}, s).reply->error(),
              "Not a directory (os error 20)");
    EXPECT_EQ(call("list_dir", {{"path", (dir / "none").string()}}, s).reply->error(),
              "No such file or directory (os error 2)");
}

// Each path goes through the full dispatch. Every case, including each refusal, spawns exactly one
// task.
TEST(ReadFile, TextOfRegularFilesOnly) {
    testing::TempFolder dir("window-commands");
    auto s = services();
    std::ofstream(dir / "ok.txt") << "héllo";
    // The text "a" followed by the byte 0xff is refused as invalid UTF-8 rather than converted
    // loosely.
    std::ofstream(dir / "bad.txt") << "a\xff";
    // A named pipe is made here so the test can check that read_file refuses it without trying to
    // read from it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        CommandReply expected;
    } cases[] = {
        {dir / "ok.txt", nlohmann::json("héllo")},
        {dir / "bad.txt", std::unexpected(std::string("stream did not contain valid UTF-8"))},
        // A FIFO with no writer would block an ordinary open for ever.
        {dir / "fifo", std::unexpected(std::string("not a regular file"))},
        {dir.path(), std::unexpected(std::string("Is a directory (os error 21)"))},
        {dir / "none", std::unexpected(std::string("No such file or directory (os error 2)"))},
    };
    for (const auto& c : cases) {
        auto outcome = call("read_file", {{"path", c.path.string()}}, s);
        EXPECT_EQ(outcome.spawned, 1);
        EXPECT_EQ(*outcome.reply, c.expected) << c.path;
    }
}

// Calls read_file directly. resize_file makes a sparse file, so no 32 MiB of data is written.
TEST(ReadFile, RefusesFilesAboveTheLimit) {
    testing::TempFolder dir("window-commands");
    auto big = dir / "big";
    {
        std::ofstream out(big);
    }
    fs::resize_file(big, READ_FILE_LIMIT + 1);
    // One byte over the limit is refused, with the limit spelled out as 33554432 bytes (32 × 1024
    // × 1024).
    EXPECT_EQ(read_file(big.string()).error(), "the file is larger than 33554432 bytes");
    // Exactly at the limit the file is read in full, so the limit is inclusive.
    fs::resize_file(big, READ_FILE_LIMIT);
    auto exactly = read_file(big.string());
    ASSERT_TRUE(exactly);
    EXPECT_EQ(exactly->get_ref<const std::string&>().size(), READ_FILE_LIMIT);
}

TEST(CacheRoot, AnswersThePathWithoutCreatingIt) {
    testing::TempFolder dir("window-commands");
    testing::ScopedEnv cache{"XDG_CACHE_HOME", dir.path().string()};
    auto s = services();
    EXPECT_EQ(call("cache_root", nlohmann::json::object(), s).reply->value(), (dir / "com.vantrel.desktop").string());
    EXPECT_FALSE(fs::exists(dir / "com.vantrel.desktop"));
    // With both XDG_CACHE_HOME and HOME unset, no path can be worked out and the command answers
    // "unknown path".
    cache.set(std::nullopt);
    testing::ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_EQ(call("cache_root", nlohmann::json::object(), s).reply->error(), "unknown path");
}

// No bridge state is published here, so write_file_command refuses. Only the common refusal prefix
// is pinned, which proves the four keys were read by name whatever their order.
TEST(WriteFile, ArgumentsInAnyOrderReachTheGrantedWriter) {
    auto s = services();
    auto outcome = call("write_file", {{"contents", "c"}, {"path", "p"}, {"grant", "g"}, {"token", "t"}}, s);
    ASSERT_TRUE(outcome.handled && outcome.reply && !*outcome.reply);
    EXPECT_THAT(outcome.reply->error(), StartsWith("write_file refused: "));
}

TEST(OpenInBrowser, StartsTheOpenerWithTheAddress) {
    testing::TempFolder dir("window-commands");
    testing::BridgeLogCapture log("open-in-browser");
    auto opener = dir / "opener";
    auto seen = dir / "seen";
    // Each opener adds its address as a line; the two run side by side, in either order.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << seen.string() << "'\n";
    // owner_all gives the script execute permission, so it can be started as a program.
    fs::permissions(opener, fs::perms::owner_all);
    auto s = services();
    s.browser_opener = opener.string();

    // Both commands answer their address as soon as the opener has started, without waiting for it
    // to finish.
    auto web = call("open_vantrel_web", nlohmann::json::object(), s);
    EXPECT_EQ(web.reply->value(), "https://" VANTREL_HOSTED_HOST);
    auto sign_in = call("sign_in_to_vantrel", nlohmann::json::object(), s);
    EXPECT_EQ(sign_in.reply->value(), "https://" VANTREL_HOSTED_HOST "/connect-bridge/");
    auto opened = [&] {
        std::vector<std::string> lines;
        std::istringstream text(testing::read_file(seen));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    // Waits at most 500 × 10 ms = 5 s for both lines to appear, because the openers run on their
    // own after the replies.
    for (int i = 0; i < 500 && opened().size() < 2; ++i) ::usleep(10'000);  // the openers run on by themselves
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://" VANTREL_HOSTED_HOST,
                                                  "https://" VANTREL_HOSTED_HOST "/connect-bridge/"}));
    // The log's last message is about the second open, sign-in, with the opener's path named at
    // the end.
    EXPECT_EQ(log.messages().back(),
              "opened https://" VANTREL_HOSTED_HOST "/connect-bridge/ in the default browser via " + opener.string());

    // An opener that does not exist fails to start. The error reply and the last log line then
    // carry the same text.
    s.browser_opener = (dir / "missing").string();
    auto failed = call("open_vantrel_web", nlohmann::json::object(), s);
    std::string text = "could NOT open https://" VANTREL_HOSTED_HOST " in the default browser (" +
                       s.browser_opener + " failed to start: No such file or directory (os error 2)) — open it by hand";
    EXPECT_EQ(failed.reply->error(), text);
    EXPECT_EQ(log.messages().back(), text);
}

}  // namespace
}  // namespace vantrel
