#include "supervision/supervisor.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "log/panic.h"
#include "platform/process_info.h"
#include "testing/fake_clock.h"
#include "testing/test_files.h"
#include "text/path_text.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(RestartBackoff, DoublesUpToSixteenSeconds) {
    std::vector<std::chrono::seconds> delays;
    for (std::uint32_t attempt = 0; attempt <= 6; ++attempt) delays.push_back(restart_backoff(attempt));
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 16s, 16s}));
}

// A process that ends at once, on every system: this test program, asked to run no test.
std::expected<ChildProcess, std::string> start_quick_process() {
    auto self = current_executable_path();
    if (!self) return std::unexpected(std::string("no path of this program"));
    return start_process(ProcessSpec{{path_bytes(*self), "--gtest_filter=-*"}}, StreamTarget::null(),
                         StreamTarget::null());
}

// A supervised child whose every run end and start the test scripts, and which writes down what
// the supervisor tells it. Each run lasts the fake clock's scripted run length and ends as the next
// entry of `runs` says ("exit code: 1", counted, once they are used up); a start fails while
// `failing_starts` lasts, and otherwise starts a process that ends at once. The give-ups are
// recorded in the supervisor, as the database's and the sidecar's hooks record them.
class FakeChild : public SupervisedChild {
public:
    struct Run {
        std::string text = "exit code: 1";
        bool never_ready = false;
        bool counts = true;
        bool stop = false;  // a stop is requested while this run lasts
    };

    FakeChild(testing::FakeClockAndThreads& clock, Supervisor& supervisor) : clock_(clock), supervisor_(supervisor) {}

    std::deque<Run> runs;
    int failing_starts = 0;
    bool refuse_take_over = false;  // as if a stop came while the new child started

    RunEnd await_end(ChildProcess& child, Watch& watch) override {
        (void)clock_.wait_child(child);
        Run run;
        {
            std::lock_guard lock(mutex_);
            if (!runs.empty()) {
                run = runs.front();
                runs.pop_front();
            }
            last_counts_ = run.counts;
        }
        if (run.stop) watch.stop().set();
        return {run.text, run.never_ready};
    }
    bool counts(const RunEnd&) override { return last_counts_; }
    std::expected<ChildProcess, std::string> start() override {
        note("start");
        if (failing_starts > 0) {
            --failing_starts;
            return std::unexpected(std::string("no such program"));
        }
        return start_quick_process();
    }
    bool take_over(const std::shared_ptr<ChildProcess>&, Watch&) override { return !refuse_take_over; }

    void exited_on_request() override { note("exited on request"); }
    void counted(const RunEnd& end, long long ran, std::uint32_t attempt) override {
        note(end.text + " after " + std::to_string(ran) + "s, attempt " + std::to_string(attempt));
    }
    void give_up_after(const RunEnd& end, long long ran) override {
        note("give up after " + end.text + " after " + std::to_string(ran) + "s");
        supervisor_.record_gave_up("gave up: " + end.text);
    }
    void start_failed(const std::string& error) override { note("start failed: " + error); }
    void restart_attempt(std::uint32_t attempt) override { note("restart attempt " + std::to_string(attempt)); }
    void give_up_without_child() override {
        note("give up without a child");
        supervisor_.record_gave_up("gave up: no child");
    }
    void restarted(const ChildProcess&, bool announce) override { note(announce ? "restarted" : "started again"); }
    void watch_ended(Watch&) noexcept override { note("watch ended"); }

    std::vector<std::string> told() const {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        told_.push_back(std::move(what));
    }

    testing::FakeClockAndThreads& clock_;
    Supervisor& supervisor_;
    mutable std::mutex mutex_;
    std::vector<std::string> told_;
    bool last_counts_ = true;
};

// A supervisor on the fake clock with a fake child: runs, backoffs and pauses take no real time,
// and the clock moves only by them.
struct Rig {
    Rig() {
        clock.real_sleeps = false;
        clock.frozen = true;
    }

    // Watches a first child (a process that ends at once) until the watch ends; what the child
    // was told.
    std::vector<std::string> watch_until_it_ends() {
        auto first = start_quick_process();
        EXPECT_TRUE(first.has_value()) << first.error();
        if (!first) return {};
        auto process = std::make_shared<ChildProcess>(std::move(*first));
        auto pid = static_cast<std::uint32_t>(process->pid());
        auto watch = std::make_shared<Watch>(std::make_shared<WaitableFlag>(), pid);
        auto started = supervisor.start_watch("qv-test-watch", watch, process, child, 0);
        EXPECT_TRUE(started.has_value()) << started.error();
        EXPECT_TRUE(watch->ended().wait_for(60s)) << "the watch did not end";
        return child->told();
    }

    testing::FakeClockAndThreads clock;
    Supervisor supervisor{clock};
    std::shared_ptr<FakeChild> child = std::make_shared<FakeChild>(clock, supervisor);
};

// Each exit is counted and followed by a growing delay (2, 4, 8, 16, 16 s) and a restart; the
// sixth exit in a row gives up. A restart on request sets the count back and keeps the last exit.
TEST(SupervisorRules, FiveRestartsInARowThenAGiveUp) {
    Rig rig;
    for (int i = 0; i < 6; ++i) rig.child->runs.push_back({"exit code: 3"});
    auto told = rig.watch_until_it_ends();

    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        expected.push_back("exit code: 3 after 0s, attempt " + std::to_string(attempt));
        expected.push_back("start");
        expected.push_back("restarted");
    }
    expected.push_back("give up after exit code: 3 after 0s");
    expected.push_back("watch ended");
    EXPECT_EQ(told, expected);
    EXPECT_EQ(rig.clock.backoffs(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 16s}));
    EXPECT_EQ(rig.supervisor.fields(), (nlohmann::json{{"restarts", 5},
                                                        {"gaveUp", true},
                                                        {"lastExit", "exit code: 3"},
                                                        {"reason", "gave up: exit code: 3"}}));

    rig.supervisor.reset();
    EXPECT_EQ(rig.supervisor.fields(),
              (nlohmann::json{{"restarts", 0}, {"gaveUp", false}, {"lastExit", "exit code: 3"}, {"reason", nullptr}}));
}

// A run of 59 s keeps the count, one of 60 s starts it again, and one that never became ready
// keeps it however long it was given. A stop during a backoff ends the watch without a start
// and without the line of a requested stop.
TEST(SupervisorRules, LongRunsStartTheCountAgainAndAStopDuringTheBackoffEndsTheWatch) {
    struct Case {
        const char* name;
        bool never_ready;
        std::vector<std::string> told;
        std::vector<std::chrono::milliseconds> backoffs;
        std::uint32_t restarts;
    };
    const Case cases[] = {
        {"runs that became ready", false,
         {"exit code: 1 after 59s, attempt 1", "start", "restarted", "exit code: 1 after 60s, attempt 1", "start",
          "restarted", "exit code: 1 after 0s, attempt 2", "watch ended"},
         {2s, 2s, 4s}, 2},
        {"runs that never became ready", true,
         {"exit code: 1 after 59s, attempt 1", "start", "restarted", "exit code: 1 after 60s, attempt 2", "start",
          "restarted", "exit code: 1 after 0s, attempt 3", "watch ended"},
         {2s, 4s, 8s}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.clock.script_run_lengths({59s, 60s, 0s});
        rig.clock.on_backoff = [](int n, WaitableFlag& stop) {
            if (n == 3) stop.set();
        };
        for (int i = 0; i < 3; ++i) rig.child->runs.push_back({"exit code: 1", c.never_ready});
        EXPECT_EQ(rig.watch_until_it_ends(), c.told);
        EXPECT_EQ(rig.clock.backoffs(), c.backoffs);
        EXPECT_EQ(rig.supervisor.restarts(), c.restarts);
        EXPECT_FALSE(rig.supervisor.gave_up());
    }
}

// A start that fails counts as an attempt of its own, after its own delay; when the fifth
// fails, the watch gives up without a child. The last exit stays the last run's.
TEST(SupervisorRules, FailedStartsCountAsAttemptsAndEndInAGiveUp) {
    Rig rig;
    rig.child->runs.push_back({"exit code: 2"});
    rig.child->failing_starts = 5;
    auto told = rig.watch_until_it_ends();

    std::vector<std::string> expected{"exit code: 2 after 0s, attempt 1", "start", "start failed: no such program"};
    for (int attempt = 2; attempt <= 5; ++attempt) {
        expected.push_back("restart attempt " + std::to_string(attempt));
        expected.push_back("start");
        expected.push_back("start failed: no such program");
    }
    expected.push_back("give up without a child");
    expected.push_back("watch ended");
    EXPECT_EQ(told, expected);
    EXPECT_EQ(rig.clock.backoffs(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 16s}));
    EXPECT_EQ(rig.supervisor.restarts(), 5u);
    EXPECT_TRUE(rig.supervisor.gave_up());
    EXPECT_EQ(rig.supervisor.last_exit(), "exit code: 2");
}

// An end that the child does not count is followed by its short pause instead of a backoff, is
// not counted, and its start is not announced as a restart; a stop during a run ends the watch
// with the line of a requested stop.
TEST(SupervisorRules, AnUncountedEndIsStartedAgainAfterAPauseWithoutACount) {
    Rig rig;
    rig.child->runs = {{"exit code: 1"},
                       {"refused", false, /*counts=*/false},
                       {"exit code: 1", false, true, /*stop=*/true}};
    auto told = rig.watch_until_it_ends();

    EXPECT_EQ(told, (std::vector<std::string>{"exit code: 1 after 0s, attempt 1", "start", "restarted", "start",
                                              "started again", "exited on request", "watch ended"}));
    EXPECT_EQ(rig.clock.backoffs(), (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_EQ(rig.clock.sleeps(), 1) << "the uncounted end's pause";
    EXPECT_EQ(rig.supervisor.restarts(), 1u);
    EXPECT_EQ(rig.supervisor.last_exit(), "exit code: 1");
}

// A new child that the hook does not take over (a stop came while it started) ends the watch.
TEST(SupervisorRules, AChildNotTakenOverEndsTheWatch) {
    Rig rig;
    rig.child->refuse_take_over = true;
    EXPECT_EQ(rig.watch_until_it_ends(),
              (std::vector<std::string>{"exit code: 1 after 0s, attempt 1", "start", "watch ended"}));
    EXPECT_EQ(rig.supervisor.restarts(), 1u);
}

// A child whose wait for its end fails with a fault.
class FaultyChild : public SupervisedChild {
public:
    bool ended = false;

    RunEnd await_end(ChildProcess& child, Watch&) override {
        child.kill_tree();
        (void)child.wait();
        throw Fault("the wait went wrong");
    }
    std::expected<ChildProcess, std::string> start() override { return std::unexpected(std::string("unused")); }
    bool take_over(const std::shared_ptr<ChildProcess>&, Watch&) override { return true; }
    void exited_on_request() override {}
    void counted(const RunEnd&, long long, std::uint32_t) override {}
    void give_up_after(const RunEnd&, long long) override {}
    void start_failed(const std::string&) override {}
    void restart_attempt(std::uint32_t) override {}
    void give_up_without_child() override {}
    void restarted(const ChildProcess&, bool) override {}
    void watch_ended(Watch&) noexcept override { ended = true; }
};

// A fault on the watch thread is logged as a PANIC line and ends that watch as every other end
// does: its component is told, those who wait for its end are woken (a stop does not sit out its
// grace period), and the supervisor is not left waiting for the thread.
TEST(Supervisor, AFaultInTheWatchEndsItLikeAnyOtherEnd) {
    testing::BridgeLogCapture log{"supervisor-fault"};
    testing::FakeClockAndThreads clock;
    ProcessSpec sleeper;
    sleeper.argv = {"sleep", "30"};
    auto started = start_process(sleeper, StreamTarget::null(), StreamTarget::null());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto child = std::make_shared<ChildProcess>(std::move(*started));
    auto watch = std::make_shared<Watch>(std::make_shared<WaitableFlag>(), static_cast<std::uint32_t>(child->pid()));
    auto faulty = std::make_shared<FaultyChild>();
    {
        Supervisor supervisor(clock);
        ASSERT_TRUE(supervisor.start_watch("qv-test-watch", watch, child, faulty, 0).has_value());
        EXPECT_TRUE(watch->ended().wait_for(30s));
    }
    EXPECT_TRUE(faulty->ended);
    // The thread writes its PANIC line as it ends, which may be after the watch has said so.
    auto logged = [&log] {
        for (const auto& line : log.messages())
            if (line.starts_with("PANIC: panicked at ") && line.ends_with("the wait went wrong")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged()) << log.text();
}

}  // namespace
}  // namespace vantrel
