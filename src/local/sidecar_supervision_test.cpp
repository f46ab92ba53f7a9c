/*
 * Tests SidecarSupervision against real shell scripts that it starts as children, while a fake
 * clock and thread seam stands in for time. FakeSidecarEnv passes starts, waits and kills through
 * to the real SidecarEnv, counts the starts, and can run a hook before a start or turn kills off.
 * The fixture points the program at a temporary folder, builds the supervision lazily over that
 * environment and catches give-ups through its event handler. The watch runs on its own thread, so
 * the tests poll with eventually for log lines, marker files or counts before they assert.
 */
#include "local/sidecar_supervision.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "platform/process_tree.h"
#include "testing/fake_clock.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real starts, waits and kills on stand-in scripts, with the fake clock: backoff delays, the
// stop's polling and each child's scripted run time are added to it, not waited for.
class FakeSidecarEnv : public SidecarEnv {
public:
    // Set here so that no test waits out the default backoff series of 2 s, 4 s, 8 s and 16 s
    // between restarts.
    FakeSidecarEnv() { fake_clock.real_sleeps = false; }

    // Empty, or a path with no file behind it, makes sidecar_path report none, which launch turns
    // into the "not bundled" error.
    std::optional<fs::path> program;
    // Passed through as the backoff setting, parsed by sidecar_backoff; nullopt keeps the growing
    // delay.
    std::optional<std::string> backoff_value;
    // Answer of port_open; with no watch, status_record(true) reports "ok" when this is true and
    // "starting" when it is false.
    bool port = false;
    // When false, kill_tree leaves the child alive, so a stop or restart finds it still running
    // and fails.
    bool kills_work = true;
    std::function<void(int)> on_start;  // called with the start's 1-based number, before it
    testing::FakeClockAndThreads fake_clock;

    // Checked on each call, so removing the script while the sidecar runs makes every later
    // restart find no program.
    std::optional<fs::path> sidecar_path() override {
        if (program && fs::exists(*program)) return program;
        return std::nullopt;
    }
    // The number is taken under the lock and the hook runs after the lock is released, before the
    // real start; when it runs, the child of that start does not exist yet.
    std::expected<ChildProcess, std::string> start(const fs::path& p, const std::optional<std::string>& url) override {
        int number;
        {
            std::lock_guard lock(mutex_);
            number = ++starts_;
        }
        if (on_start) on_start(number);
        return SidecarEnv::start(p, url);
    }
    void kill_tree(ChildProcess& child) override {
        if (kills_work) SidecarEnv::kill_tree(child);
    }
    ClockAndThreads& clock() override { return fake_clock; }
    std::optional<std::string> backoff_setting() override { return backoff_value; }
    bool port_open() override { return port; }

    // Read under the lock because the watch thread increments the count while the test polls it.
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    int starts_ = 0;
};

// The temporary stream is flushed and closed at the end of its statement, before the permissions
// change. owner_all replaces the whole mode, leaving the owner read, write and execute.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Waits for a state that another thread brings about; the limit only ends a test that hangs.
template <class Pred>
bool eventually(Pred pred) {
    // A real-time limit of 30 s, polled every 5 ms; it is independent of the fake clock, which
    // only the supervision uses.
    const auto limit = Clock::now() + 30s;
    while (!pred()) {
        if (Clock::now() > limit) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class SidecarSupervisionTest : public ::testing::Test {
protected:
    // Only the path is set; a test that needs a running sidecar writes the script there first, and
    // one that writes nothing gets the missing-program case.
    void SetUp() override { env_.program = folder_ / "vantrel-backend"; }
    // Ends the supervision and its watch inside the test's teardown, before the fixture's other
    // members go.
    void TearDown() override { supervision_.reset(); }

    // Built on first use, after SetUp, so the program path is already set; hooks that call
    // supervision() reach this same instance.
    SidecarSupervision& supervision() {
        if (!supervision_) supervision_ = std::make_unique<SidecarSupervision>(env_);
        return *supervision_;
    }

    bool logged(const std::string& line) const {
        for (const auto& m : log_.messages())
            if (m == line) return true;
        return false;
    }
    // Used where a line goes on with a pid or other part that the test does not know in advance.
    bool logged_start(const std::string& start) const {
        for (const auto& m : log_.messages())
            if (m.starts_with(start)) return true;
        return false;
    }

    // Collects the give-ups that reach the handler.
    struct GiveUps {
        std::mutex mutex;
        std::vector<SidecarGiveUp> seen;
        std::size_t count() {
            std::lock_guard lock(mutex);
            return seen.size();
        }
    };
    void collect(GiveUps& give_ups) {
        supervision().set_event_handler([&give_ups](SidecarGiveUp event) {
            std::lock_guard lock(give_ups.mutex);
            give_ups.seen.push_back(std::move(event));
        });
    }

    // Declaration order matters: temp_ is built before folder_, which is read from it, and both
    // before the ScopedEnv that names the log inside that folder.
    testing::BridgeLogCapture log_{"sidecar-log"};
    testing::TempFolder temp_{"sidecar"};
    fs::path folder_ = temp_.path();
    testing::ScopedEnv sidecar_log_{"QV_SIDECAR_LOG", (folder_ / "sidecar.log").string()};
    // Removes any outer QV_LOCAL_DATABASE_URL for the test; the urls test expects "none" from a
    // child started with no address.
    testing::ScopedEnv database_url_{"QV_LOCAL_DATABASE_URL", std::nullopt};
    FakeSidecarEnv env_;
    std::unique_ptr<SidecarSupervision> supervision_;
};

// Unset, empty or anything that is not a plain unsigned count of milliseconds (a space, a minus
// sign, a unit, a value past 64 bits) keeps the delays of 2, 4, 8 and 16 s, then 16 s for good. A
// leading plus is accepted. The largest 64-bit value is expected as 1<<40 ms.
TEST(SidecarBackoff, TheSettingReplacesTheGrowingDelayOnlyWhenItIsANumber) {
    const std::pair<std::optional<std::string>, std::vector<std::chrono::milliseconds>> cases[] = {
        {std::nullopt, {2s, 4s, 8s, 16s, 16s, 16s}},
        {"0", {0ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
        {"+250", {250ms, 250ms, 250ms, 250ms, 250ms, 250ms}},
        {"18446744073709551615", std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(1LL << 40))},
        {"", {2s, 4s, 8s, 16s, 16s, 16s}},
        {"+", {2s, 4s, 8s, 16s, 16s, 16s}},
        {"2 50", {2s, 4s, 8s, 16s, 16s, 16s}},
        {"-250", {2s, 4s, 8s, 16s, 16s, 16s}},
        {"250ms", {2s, 4s, 8s, 16s, 16s, 16s}},
        {"18446744073709551616", {2s, 4s, 8s, 16s, 16s, 16s}},
    };
    // Attempts are 1-based, so attempt n is checked against delays[n - 1].
    for (const auto& [setting, delays] : cases)
        for (std::uint32_t attempt = 1; attempt <= delays.size(); ++attempt)
            EXPECT_EQ(sidecar_backoff(attempt, setting), delays[attempt - 1])
                << (setting ? *setting : "(unset)") << " attempt " << attempt;
}

TEST_F(SidecarSupervisionTest, AMissingProgramIsReportedAndLeavesNoWatch) {
    auto launched = supervision().launch("postgresql://vantrel@127.0.0.1:5/vantrel");
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), "vantrel-backend not bundled next to app");
    EXPECT_TRUE(logged("sidecar: vantrel-backend not bundled next to app — running FS/git bridge only"));

    // With no watch and the flag false, the record is "down", with a null pid and the port and log
    // path still filled in.
    auto record = supervision().status_record(false);
    EXPECT_EQ(record["pid"], nullptr);
    EXPECT_EQ(record["supervised"], false);
    EXPECT_EQ(record["status"], "down");
    EXPECT_EQ(record["port"], 8752);
    EXPECT_EQ(record["log"], (folder_ / "sidecar.log").string());
    // A bring-up or restart of the local tier is on its way.
    EXPECT_EQ(supervision().status_record(true)["status"], "starting");
    env_.port = true;  // some other process answers on the port
    EXPECT_EQ(supervision().status_record(true)["status"], "ok");

    // A restart that cannot launch says so instead of reporting success.
    auto restarted = supervision().restart(SidecarSupervision::ReuseLastUrl{});
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), "vantrel-backend not bundled next to app");
}

// The script writes the selected variables, sorted, into env.txt beside itself, prints one line on
// each stream, then uses exec so that sleep keeps the pid the supervision recorded and a stop
// reaches it.
TEST_F(SidecarSupervisionTest, StartsWithItsEnvironmentAndItsOutputInTheSidecarLog) {
    write_script(*env_.program,
                 "env | grep -E '^(QV_(LOCAL|SURFACE|BACKEND|SIDECAR)|AUTH_REQUIRED)' | sort > \"$(dirname \"$0\")/env.txt\"\n"
                 "echo out-line; echo err-line >&2\nexec sleep 600");
    ASSERT_TRUE(supervision().launch("postgresql://vantrel:pw@127.0.0.1:5433/vantrel").has_value());
    // The output reaches the log after launch returns, hence the polling.
    ASSERT_TRUE(eventually([&] {
        auto log = testing::read_file(folder_ / "sidecar.log");
        return log.find("out-line") != std::string::npos && log.find("err-line") != std::string::npos;
    }));
    // grep and sort fix the order, so the file compares as one string.
    EXPECT_EQ(testing::read_file(folder_ / "env.txt"),
              "AUTH_REQUIRED=0\nQV_BACKEND_PORT=8752\nQV_LOCAL_DATABASE_URL=postgresql://vantrel:pw@127.0.0.1:5433/vantrel\n"
              "QV_LOCAL_TIER=1\nQV_SIDECAR_LOG=" + (folder_ / "sidecar.log").string() + "\nQV_SURFACE=exe\n");
    const auto pid = supervision().running_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(logged("sidecar: output -> " + (folder_ / "sidecar.log").string()));
    EXPECT_TRUE(logged("sidecar: launched " + env_.program->string() + " on 127.0.0.1:8752 (pid " +
                       std::to_string(*pid) + ")"));
    auto record = supervision().status_record(false);
    EXPECT_EQ(record["status"], "starting");  // watched, port not open yet
    EXPECT_EQ(record["supervised"], true);
    EXPECT_EQ(record["pid"], *pid);

    auto stopped = supervision().stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(*stopped, "sidecar pid " + std::to_string(*pid) + " stopped");
    // The process is already gone when stop returns; only the watch's own log line comes later.
    EXPECT_FALSE(process_running(*pid));
    ASSERT_TRUE(eventually([&] { return logged("sidecar: exited after a requested stop"); }));
    EXPECT_TRUE(logged("sidecar: stop requested (pid " + std::to_string(*pid) + ")"));
    EXPECT_EQ(supervision().status_record(false)["supervised"], false);
    EXPECT_EQ(*supervision().stop(), "no sidecar was running");
}

// The sidecar's own part of a give-up (the rules that lead to it are the supervisor's, tested in
// supervision/supervisor_test.cpp): its lines, the give-up handed to the handler, the record,
// nothing left to stop, and a restart on request that starts afresh.
TEST_F(SidecarSupervisionTest, ASidecarThatKeepsDyingIsLoggedAndGivenUpToTheHandler) {
    // Each start exits at once, so six deaths (the first run and five restarts) happen with no
    // real wait, the backoffs only moving the fake clock.
    write_script(*env_.program, "exit 3");
    GiveUps give_ups;
    collect(give_ups);
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return give_ups.count() == 1; }));

    const std::string reason = "the local backend exited 6 times in a row (exit code: 3) and was restarted 5 times";
    EXPECT_EQ(give_ups.seen[0].reason, reason);
    EXPECT_EQ(give_ups.seen[0].last_exit, "exit code: 3");
    EXPECT_EQ(give_ups.seen[0].restarts, 5u);
    const std::string log = (folder_ / "sidecar.log").string();
    // One line per restart, numbered 1 to 5 out of 5; the sixth death logs the giving-up line
    // instead.
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(logged("sidecar: DIED (exit code: 3) after 0s — the local backend on 127.0.0.1:8752 is gone. "
                           "Restart attempt " + std::to_string(n) + "/5. Its own output is in " + log))
            << n;
    EXPECT_TRUE(logged("sidecar: DIED (exit code: 3) after 0s, and all 5 restarts are used — GIVING UP. The desktop "
                       "tier has no backend and app data will not load. Read " + log +
                       " for the reason it is exiting."));

    auto record = supervision().status_record(false);
    EXPECT_EQ(record["gaveUp"], true);
    EXPECT_EQ(record["supervised"], false);
    EXPECT_EQ(record["pid"], nullptr);
    EXPECT_EQ(record["reason"], reason);
    EXPECT_EQ(record["status"], "down");
    // The record already says false; this waits until it still does before the stop is tried.
    ASSERT_TRUE(eventually([&] { return supervision().status_record(false)["supervised"] == false; }));
    EXPECT_EQ(supervision().stop(), "no sidecar was running");

    // A restart on request starts afresh and keeps the last exit.
    write_script(*env_.program, "exec sleep 600");
    ASSERT_TRUE(supervision().restart(SidecarSupervision::ReuseLastUrl{}).has_value());
    record = supervision().status_record(false);
    EXPECT_EQ(record["gaveUp"], false);
    EXPECT_EQ(record["reason"], nullptr);
    // A restart on request resets the restart count to 0 and clears gaveUp and reason, but
    // lastExit still holds the death before it.
    EXPECT_EQ(record["restarts"], 0);
    EXPECT_EQ(record["lastExit"], "exit code: 3");
    EXPECT_EQ(record["supervised"], true);
    EXPECT_TRUE(logged("sidecar: restarting on request"));
}

// How long the sidecar ran is in its line, and QV_SIDECAR_BACKOFF_MS replaces the delay before
// the restart.
TEST_F(SidecarSupervisionTest, TheRunTimeIsLoggedAndTheBackoffSettingIsTheDelay) {
    // Dies once, after 59 s of its clock, then stays up.
    write_script(*env_.program,
                 "f=\"$(dirname \"$0\")/runs\"; n=$(cat \"$f\" 2>/dev/null || echo 0); echo $((n+1)) > \"$f\"\n"
                 "[ \"$n\" -ge 1 ] && exec sleep 600\nexit 1");
    // The first child's run counts as 59 s on the fake clock, which is the time its DIED line
    // reports. The script keeps its run count in a file: run 0 exits with 1 and every later run
    // stays up.
    env_.fake_clock.script_run_lengths({59s});
    env_.backoff_value = "250";
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    // Done once the second start is up and the line "restarted on" names its pid.
    ASSERT_TRUE(eventually([&] { return env_.starts() == 2 && supervision().running_pid().has_value() &&
                                        logged_start("sidecar: restarted on 127.0.0.1:8752 (pid " +
                                                     std::to_string(*supervision().running_pid())); }));
    EXPECT_TRUE(logged("sidecar: DIED (exit code: 1) after 59s — the local backend on 127.0.0.1:8752 is gone. "
                       "Restart attempt 1/5. Its own output is in " + (folder_ / "sidecar.log").string()));
    // The only death caused a single delay, and it is the setting's 250 ms rather than the default
    // 2 s.
    EXPECT_EQ(env_.fake_clock.backoffs(), (std::vector<std::chrono::milliseconds>{250ms}));
}

TEST_F(SidecarSupervisionTest, AStopDuringTheDelayEndsTheWatchWithoutARestart) {
    write_script(*env_.program, "exit 2");
    // The hook runs inside the delay after the first death; the stop there ends the watch before
    // any second start.
    env_.fake_clock.on_backoff = [this](int, WaitableFlag&) { EXPECT_TRUE(supervision().stop().has_value()); };
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return supervision().status_record(false)["supervised"] == false; }));
    EXPECT_EQ(env_.starts(), 1);
    EXPECT_FALSE(logged_start("sidecar: restarted on"));
    EXPECT_FALSE(logged("sidecar: exited after a requested stop"));  // it died on its own before the stop
}

TEST_F(SidecarSupervisionTest, AStopWhileTheWatchStartsTheSidecarAgainStopsTheNewProcess) {
    // The first run leaves the marker file "died" and exits with 1; every later run finds it and
    // stays up.
    write_script(*env_.program, "[ -e \"$(dirname \"$0\")/died\" ] && exec sleep 600\n"
                                "touch \"$(dirname \"$0\")/died\"; exit 1");
    env_.backoff_value = "0";
    // The stop lands after the watch decided to restart, before the new process is recorded.
    env_.on_start = [this](int number) {
        // Start number 2 is the first restart.
        if (number == 2) {
            EXPECT_TRUE(supervision().stop().has_value());
        }
    };
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return logged_start("sidecar: stopped the restarted backend (pid "); }));
    const std::string prefix = "sidecar: stopped the restarted backend (pid ";
    std::uint32_t pid = 0;
    // stoul reads the digits and stops at the closing parenthesis; the last matching line wins.
    for (const auto& m : log_.messages())
        if (m.starts_with(prefix)) pid = static_cast<std::uint32_t>(std::stoul(m.substr(prefix.size())));
    EXPECT_NE(pid, 0u);
    EXPECT_FALSE(process_running(pid));
    EXPECT_FALSE(supervision().running_pid().has_value());
    EXPECT_FALSE(logged_start("sidecar: restarted on"));
}

TEST_F(SidecarSupervisionTest, AProgramRemovedWhileRunningGivesUpNamingItsPath) {
    // The script marks that it ran, then stays up until it is killed.
    write_script(*env_.program, "touch \"$(dirname \"$0\")/up\"; exec sleep 600");
    env_.backoff_value = "0";
    GiveUps give_ups;
    collect(give_ups);
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    const auto pid = supervision().running_pid();
    ASSERT_TRUE(pid.has_value());
    // Waiting for the marker keeps the removal from racing the first start.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / "up"); }));
    fs::remove(*env_.program);
    // The kill makes the watch see a SIGKILL death, and every restart then finds no program.
    kill_process_tree(*pid);
    ASSERT_TRUE(eventually([&] { return give_ups.count() == 1; }));
    EXPECT_EQ(give_ups.seen[0].reason, "the local backend could not be started again (" + env_.program->string() + ")");
    EXPECT_EQ(give_ups.seen[0].last_exit, "signal: 9 (SIGKILL)");
    EXPECT_TRUE(logged("sidecar: cannot start " + env_.program->string() +
                       " at all — GIVING UP after 5 attempts. The desktop tier has no backend. See " +
                       (folder_ / "sidecar.log").string()));
    // Attempts 2 to 5 are logged as they fail, ahead of the giving-up line.
    for (int n = 2; n <= 5; ++n) EXPECT_TRUE(logged("sidecar: restart attempt " + std::to_string(n) + "/5")) << n;
}

TEST_F(SidecarSupervisionTest, RestartKeepsOrReplacesTheDatabaseAddress) {
    // Each start appends its address, or "none" when the variable is unset.
    write_script(*env_.program, "echo \"${QV_LOCAL_DATABASE_URL-none}\" >> \"$(dirname \"$0\")/urls\"\nexec sleep 600");
    auto urls = [&] { return testing::read_file(folder_ / "urls"); };
    // Each start has written its line before the next restart kills it.
    auto started = [&](long count) {
        return eventually([&] {
            auto text = urls();
            return std::count(text.begin(), text.end(), '\n') == count;
        });
    };
    // The sequence checks that ReuseLastUrl repeats the address, an explicit empty optional
    // replaces it with none, and a reuse after that repeats the none.
    ASSERT_TRUE(supervision().launch("postgresql://vantrel@127.0.0.1:1/vantrel").has_value());
    ASSERT_TRUE(started(1));
    ASSERT_TRUE(supervision().restart(SidecarSupervision::ReuseLastUrl{}).has_value());
    ASSERT_TRUE(started(2));
    ASSERT_TRUE(supervision().restart(std::optional<std::string>{}).has_value());
    ASSERT_TRUE(started(3));
    ASSERT_TRUE(supervision().restart(SidecarSupervision::ReuseLastUrl{}).has_value());
    ASSERT_TRUE(started(4));
    EXPECT_EQ(urls(), "postgresql://vantrel@127.0.0.1:1/vantrel\npostgresql://vantrel@127.0.0.1:1/vantrel\nnone\nnone\n");
}

TEST_F(SidecarSupervisionTest, AStopThatCannotKillFailsAndARestartThenLaunchesNothing) {
    write_script(*env_.program, "exec sleep 600");
    ASSERT_TRUE(supervision().launch(std::nullopt).has_value());
    const auto pid = *supervision().running_pid();
    // Turned off after the launch, so the restart's stop is what cannot kill.
    env_.kills_work = false;
    const std::string failure = "sidecar pid " + std::to_string(pid) +
                                " is STILL RUNNING after SIGKILL to its process group and every process it started — "
                                "it will not stop";
    // The stop inside the restart fails, so the restart reports that failure and starts nothing:
    // starts stays 1.
    auto restarted = supervision().restart(SidecarSupervision::ReuseLastUrl{});
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error(), failure);
    EXPECT_TRUE(logged("sidecar: " + failure));
    EXPECT_EQ(env_.starts(), 1);
    EXPECT_TRUE(process_running(pid));
    // Kills are turned back on and the tree killed directly, so the sleep does not outlive the
    // test.
    env_.kills_work = true;
    kill_process_tree(pid);
}

}  // namespace
}  // namespace vantrel
