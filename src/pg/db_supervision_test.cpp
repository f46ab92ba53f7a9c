#include "pg/db_supervision.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <regex>

#include "pg/cluster.h"
#include "pg/cluster_files.h"
#include "pg/postmaster.h"
#include "platform/process_tree.h"
#include "testing/test_db_env.h"
#include "testing/test_files.h"
#include "testing/test_pg_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeDbEnv;
using testing::write_script;

class EventLog {
public:
    DbEventHandler handler() {
        return [this](DbEvent event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(event));
            }
            changed_.notify_all();
        };
    }

    // Waits for the give-up event; all events up to it.
    std::vector<DbEvent> until_gave_up() {
        std::unique_lock lock(mutex_);
        bool seen = changed_.wait_for(lock, 60s, [&] {
            return !events_.empty() && std::holds_alternative<DbGaveUp>(events_.back());
        });
        EXPECT_TRUE(seen) << "no give-up event";
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DbEvent> events_;
};

// A per-test folder with the fake programs in bin/ and the per-user data folder in app/.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        env_.bin = root_ / "bin";
        env_.data = root_ / "app";
        fs::create_directories(pgdata());
        // Stands in for postgres: writes its pid file like the real one, removes it on a fast
        // shutdown request.
        write_script(*env_.bin / "postgres",
                     "echo $$ > \"$2/postmaster.pid\"\n"
                     "trap 'rm -f \"$2/postmaster.pid\"; exit 0' INT TERM\n"
                     "while :; do sleep 0.05; done");
        // Stands in for pg_ctl -w stop: asks the server in the pid file to stop and waits for it.
        write_script(*env_.bin / "pg_ctl",
                     "echo \"$@\" > \"" + (root_ / "pg_ctl.args").string() + "\"\n"
                     "pid=$(head -n 1 \"$2/postmaster.pid\") || exit 1\n"
                     "kill -INT \"$pid\"\n"
                     "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.02; done");
    }

    fs::path pgdata() const { return *env_.data / "pgdata"; }

    std::uint32_t start_watched_server() {
        auto child = spawn_postmaster(*env_.bin, ClusterFiles{*env_.data}, port_);
        EXPECT_TRUE(child) << child.error();
        auto pid = static_cast<std::uint32_t>(child->pid());
        auto started = supervision_.start_watch(std::move(*child), *env_.bin, ClusterFiles{*env_.data}, port_, 0);
        EXPECT_TRUE(started) << started.error();
        return pid;
    }

    // As the bring-up waits for the port, a test waits until the stand-in wrote its pid file.
    void wait_for_pid_file() {
        for (int i = 0; i < 1000 && testing::read_file(pgdata() / "postmaster.pid").empty(); ++i)
            std::this_thread::sleep_for(10ms);
    }

    std::vector<std::string> pg_lines() const {
        std::vector<std::string> lines;
        for (auto& m : log_.messages())
            if (m.starts_with("pg: ")) lines.push_back(m);
        return lines;
    }

    bool wait_for_line(const std::string& line, int tries = 2000) const {
        return !wait_for_match([&](const std::string& m) { return m == line; }, tries).empty();
    }

    // The first line that matches, or nothing when none came in time.
    std::string wait_for_match(const std::function<bool(const std::string&)>& matches, int tries = 2000) const {
        for (int i = 0; i <= tries; ++i) {
            for (auto& m : log_.messages())
                if (matches(m)) return m;
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    // Stands in for PostgreSQL's hold on its shared memory: each server starts a helper process
    // (as a backend would be, with the server's name and working folder) that lives on after a
    // kill of the server until the file "release" appears (or the test's folder is gone: a
    // test that ends right after its release would otherwise leave it looking for ever); a server refuses to start, with
    // PostgreSQL's message, while a process named in "shm_holders" runs.
    void use_servers_with_helpers() {
        write_script(*env_.bin / "postgres",
                     "cd \"$2\"\n"
                     "for h in $(cat shm_holders 2>/dev/null); do\n"
                     "  state=$(sed 's/.*) //' /proc/$h/stat 2>/dev/null | cut -c1)\n"
                     "  if [ -n \"$state\" ] && [ \"$state\" != Z ]; then\n"
                     "    echo \"FATAL:  pre-existing shared memory block (key 5999001, ID 7) is still in use\" >&2; exit 1\n"
                     "  fi\n"
                     "done\n"
                     "( while [ ! -e release ] && [ -d \"$2\" ]; do sleep 0.05; done ) &\n"
                     "echo $! > shm_holders.new && mv shm_holders.new shm_holders\n"
                     "echo $$ > postmaster.pid\n"
                     "trap 'rm -f postmaster.pid; exit 0' INT TERM\n"
                     "while :; do sleep 0.05; done");
        // Such a server answers once it is past the check (its pid file names it), as
        // PostgreSQL answers only once it has its shared memory.
        env_.probe = [this](std::uint16_t) -> std::optional<std::string> {
            if (serving()) return std::nullopt;
            return "connect: Connection refused (os error 111)";
        };
    }

    // Whether the server that the watch waits on now has written its pid file.
    bool serving() const {
        auto pid = parse_pid_file_text(testing::read_file(pgdata() / "postmaster.pid"));
        return pid && supervision_.watch_pid() == pid;
    }

    bool wait_until_serving() const {
        for (int i = 0; i < 2000 && !serving(); ++i) std::this_thread::sleep_for(10ms);
        return serving();
    }

    // The helper of the server that runs now.
    std::uint32_t wait_for_helper() {
        for (int i = 0; i < 1000; ++i) {
            auto text = testing::read_file(pgdata() / "shm_holders");
            if (!text.empty() && text.back() == '\n') return static_cast<std::uint32_t>(std::stoul(text));
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the server started no helper";
        return 0;
    }

    // Whether a line about the old server's processes names the helper first. The helper's wait
    // forks for each `sleep`, and until that child runs the program it has the server's name and
    // folder, so the search may find it too; it is the helper's, and dies with it.
    static bool names_helper_first(const std::string& line, std::uint32_t helper, const std::string& rest) {
        const std::string head = "pg: the old server's processes (pid " + std::to_string(helper);
        const std::string tail = ") " + rest;
        if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) return false;
        const auto others = line.substr(head.size(), line.size() - head.size() - tail.size());
        return std::regex_match(others, std::regex("(, [0-9]+)*"));
    }

    std::size_t restarted_events() const { return restarted_.load(); }
    DbEventHandler counting_handler() {
        return [this](DbEvent event) {
            if (std::holds_alternative<DbRestarted>(event)) ++restarted_;
        };
    }

    testing::BridgeLogCapture log_{"dbsup"};
    std::atomic<std::size_t> restarted_{0};
    testing::TempFolder folder_{"vantrel-dbsup"};
    fs::path root_ = folder_.path();
    FakeDbEnv env_;
    const std::uint16_t port_ = 5999;
    EventLog events_;
    // Declared last: destroyed first, after its watch threads have ended.
    DbSupervision supervision_{env_};
};

std::string attempt_line(const std::string& exit, int ran, int attempt) {
    return "pg: postmaster exited unexpectedly (" + exit + ") after " + std::to_string(ran) + "s — restart attempt " +
           std::to_string(attempt) + "/5";
}

// The database's own part of a give-up (the rules that lead to it are the supervisor's, tested
// in supervision/supervisor_test.cpp): a line for each exit and restart, an event for each
// restart and for the give-up, its reason in the record, the status down and the watch's slot
// emptied; a restart on request clears the give-up.
TEST_F(Supervision, AServerThatKeepsExitingIsLoggedRaisedAndRecordedUntilTheGiveUp) {
    write_script(*env_.bin / "postgres", "exit 3");
    supervision_.set_event_handler(events_.handler());
    start_watched_server();
    auto events = events_.until_gave_up();

    const std::string reason = "the database exited 6 times in a row (exit code: 3) and was restarted 5 times";
    std::vector<DbEvent> expected(5, DbRestarted{port_});
    expected.push_back(DbGaveUp{reason});
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::get<DbRestarted>(events[i]).port, port_);
    EXPECT_EQ(std::get<DbGaveUp>(events[5]).reason, reason);

    std::vector<std::string> lines;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        lines.push_back(attempt_line("exit code: 3", 0, attempt));
        lines.push_back("pg: postmaster restarted on 127.0.0.1:5999");
    }
    lines.push_back("pg: postmaster exited unexpectedly (exit code: 3) after 0s, and all 5 restarts are used — "
                    "leaving it DOWN. See qv_pg.log.");
    EXPECT_EQ(pg_lines(), lines);

    EXPECT_EQ(supervision_.supervision_fields(),
              (nlohmann::json{{"restarts", 5}, {"gaveUp", true}, {"lastExit", "exit code: 3"}, {"reason", reason}}));
    EXPECT_EQ(supervision_.status_record(false)["status"], "down");
    // The watch empties its slot as it ends, right after the event.
    for (int i = 0; i < 1000 && supervision_.watch_pid(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(supervision_.watch_pid());

    supervision_.reset_after_give_up();
    EXPECT_EQ(supervision_.supervision_fields(),
              (nlohmann::json{{"restarts", 0}, {"gaveUp", false}, {"lastExit", "exit code: 3"}, {"reason", nullptr}}));
}

// A stop while the watch waits to restart the server: the watch names the server it restarted
// last, which has exited, and the stop ends the watch and says so by that pid.
TEST_F(Supervision, AStopWhileTheWatchWaitsToRestartEndsIt) {
    write_script(*env_.bin / "postgres", "exit 1");
    std::mutex mutex;
    std::condition_variable changed;
    bool in_second_backoff = false;
    env_.fake_clock.on_backoff = [&](int number, WaitableFlag& stop) {
        if (number < 2) return;
        {
            std::lock_guard lock(mutex);
            in_second_backoff = true;
        }
        changed.notify_all();
        (void)stop.wait_for(10min);
    };
    supervision_.set_event_handler(events_.handler());
    auto first_pid = start_watched_server();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return in_second_backoff; }));
    }
    auto watch_pid = supervision_.watch_pid();
    ASSERT_TRUE(watch_pid);
    EXPECT_NE(*watch_pid, first_pid);  // the pid of the restart, which has exited

    auto stopped = supervision_.stop_database();
    EXPECT_EQ(stopped, "postgres pid " + std::to_string(*watch_pid) + " stopped (fast shutdown)");
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              attempt_line("exit code: 1", 0, 1),
                              "pg: postmaster restarted on 127.0.0.1:5999",
                              attempt_line("exit code: 1", 0, 2),
                              // This stand-in writes no pid file, so pg_ctl finds no server.
                              "pg: pg_ctl stop failed: " + (*env_.bin / "pg_ctl").string() + " exited 1",
                              "pg: stopped (pid " + std::to_string(*watch_pid) + ", fast shutdown)",
                          }));
    EXPECT_FALSE(supervision_.watch_pid());
}

// A server that can no longer be started: a line for each failed start and attempt, and the
// give-up's own reason.
TEST_F(Supervision, FailedRestartsAreLoggedAndEndInAGiveUpWithTheirReason) {
    write_script(*env_.bin / "postgres", "exit 2");
    env_.fake_clock.on_backoff = [&](int number, WaitableFlag&) {
        if (number == 1) fs::remove(*env_.bin / "postgres");
    };
    supervision_.set_event_handler(events_.handler());
    start_watched_server();
    auto events = events_.until_gave_up();

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<DbGaveUp>(events[0]).reason, "the database could not be started again (see qv_pg.log)");
    const std::string failed = "pg: restart failed: No such file or directory (os error 2)";
    std::vector<std::string> lines{attempt_line("exit code: 2", 0, 1)};
    for (int attempt = 2; attempt <= 5; ++attempt) {
        lines.push_back(failed);
        lines.push_back("pg: restart attempt " + std::to_string(attempt) + "/5");
    }
    lines.push_back(failed);
    EXPECT_EQ(pg_lines(), lines);
    EXPECT_TRUE(supervision_.gave_up());
}

// A server killed outright leaves a helper that holds its shared memory: the new server is
// started only once that helper has ended, and the exit is counted once.
TEST_F(Supervision, TheNewServerWaitsUntilTheOldServersProcessesHaveEnded) {
    use_servers_with_helpers();
    supervision_.set_event_handler(counting_handler());
    auto first = start_watched_server();
    auto helper = wait_for_helper();
    ::kill(static_cast<pid_t>(first), SIGKILL);

    // 120 s from the exit, less the 2 s backoff that the clock skipped.
    const std::string waiting = wait_for_match([&](const std::string& line) {
        return names_helper_first(line, helper, "still run — waiting up to 118s for them to end before starting it again");
    });
    ASSERT_FALSE(waiting.empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(wait_for_line("pg: postmaster restarted on 127.0.0.1:5999", 0)) << "started before the helper ended";
    std::ofstream(pgdata() / "release").close();
    ASSERT_TRUE(wait_for_line("pg: postmaster restarted on 127.0.0.1:5999"));
    ASSERT_TRUE(wait_until_serving());

    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], attempt_line("signal: 9 (SIGKILL)", 0, 1));
    EXPECT_EQ(lines[1], waiting);
    EXPECT_TRUE(lines[2].starts_with("pg: the old server's processes ended after ")) << lines[2];
    EXPECT_EQ(supervision_.restarts(), 1u);
    EXPECT_EQ(restarted_events(), 1u);
    EXPECT_EQ(env_.fake_clock.backoffs(), (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_TRUE(supervision_.stop_database());
}

// A helper that the search does not find (here: a process of another name): the start that
// PostgreSQL refuses for the shared memory is tried again, not counted, until it succeeds.
TEST_F(Supervision, AStartRefusedForTheOldSharedMemoryIsTriedAgainUncounted) {
    use_servers_with_helpers();
    supervision_.set_event_handler(counting_handler());
    auto first = start_watched_server();
    auto helper = wait_for_helper();
    std::ofstream(pgdata() / "release").close();
    for (int i = 0; i < 1000 && process_running(helper); ++i) std::this_thread::sleep_for(10ms);
    auto holder = start_process(ProcessSpec{{"sleep", "1000"}}, StreamTarget::null(), StreamTarget::null());
    ASSERT_TRUE(holder) << holder.error();
    std::ofstream(pgdata() / "shm_holders") << holder->pid() << "\n";
    ::kill(static_cast<pid_t>(first), SIGKILL);

    const std::string refused =
        "pg: the new server refused to start: the old server's shared memory is still in use — waiting for the old "
        "server's processes to end; not counted as an exit";
    ASSERT_TRUE(wait_for_line(refused));
    holder->kill(KILL_SIGNAL);
    holder->wait();
    ASSERT_TRUE(wait_until_serving());
    std::this_thread::sleep_for(300ms);
    auto lines = pg_lines();
    EXPECT_EQ(lines.back(), "pg: postmaster restarted on 127.0.0.1:5999");
    EXPECT_EQ(lines[0], attempt_line("signal: 9 (SIGKILL)", 0, 1));
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i] == refused || lines[i] == "pg: postmaster restarted on 127.0.0.1:5999") << lines[i];
    EXPECT_EQ(supervision_.restarts(), 1u);
    EXPECT_EQ(restarted_events(), 1u);
    EXPECT_EQ(env_.fake_clock.backoffs(), (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_EQ(supervision_.last_exit(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(supervision_.stop_database());
}

// A helper that outlives the bound is killed, and the server then starts.
TEST_F(Supervision, OldServerProcessesStillThereAfterTheBoundAreKilled) {
    use_servers_with_helpers();
    env_.fake_clock.real_sleeps = false;
    env_.probe = nullptr;  // with the clock running ahead, a server must answer at once
    auto first = start_watched_server();
    auto helper = wait_for_helper();
    ::kill(static_cast<pid_t>(first), SIGKILL);

    ASSERT_TRUE(wait_for_line("pg: postmaster restarted on 127.0.0.1:5999"));
    ASSERT_TRUE(wait_until_serving());
    auto killed = env_.killed();
    ASSERT_FALSE(killed.empty());
    EXPECT_EQ(killed.front(), helper);
    for (auto pid : killed) EXPECT_FALSE(process_running(pid)) << pid;
    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(names_helper_first(lines[2], helper, "are still there — killing them")) << lines[2];
    EXPECT_EQ(supervision_.restarts(), 1u);
    std::ofstream(pgdata() / "release").close();
    EXPECT_TRUE(supervision_.stop_database());
}

// A server that keeps running without ever answering (PostgreSQL on a full disk starts its
// recovery again and again without exiting) is stopped after the readiness bound; the start
// counts as a failed one, and the status gives the reason from the server's log.
TEST_F(Supervision, AServerThatNeverAnswersIsStoppedAndCountsAsAFailedStart) {
    write_script(*env_.bin / "postgres",
                 "echo 'LOG:  database system was interrupted; last known up at 2026-09-23 10:00:00 UTC' >&2\n"
                 "echo 'PANIC:  could not write to file \"pg_wal/xlogtemp.7\": No space left on device' >&2\n"
                 "echo 'FATAL:  the database system is in recovery mode' >&2\n"
                 "echo $$ >> \"" + (root_ / "written").string() + "\"\n"
                 "while :; do sleep 0.05; done");
    env_.fake_clock.real_sleeps = false;
    // The clock runs ahead: the bound passes as soon as the server has written its log.
    env_.probe = [this](std::uint16_t) {
        const std::string line = std::to_string(supervision_.watch_pid().value_or(0)) + "\n";
        for (int i = 0; i < 1000 && testing::read_file(root_ / "written").find(line) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        return std::optional<std::string>("the database system is in recovery mode");
    };
    nlohmann::json record_after_bound;
    bool first_running = true;
    env_.fake_clock.on_backoff = [&](int number, WaitableFlag&) {
        if (number != 1) return;
        record_after_bound = supervision_.status_record(false);
        first_running = process_running(supervision_.watch_pid().value_or(0));
    };
    supervision_.set_event_handler(events_.handler());
    start_watched_server();
    auto events = events_.until_gave_up();

    const std::string why =
        "not accepting connections after 120s: PANIC: could not write to file \"pg_wal/xlogtemp.7\": No space left on "
        "device";
    EXPECT_EQ(record_after_bound["status"], "down");
    EXPECT_EQ(record_after_bound["detail"], why);
    EXPECT_FALSE(first_running);

    ASSERT_EQ(events.size(), 6u);
    const std::string reason = "the database did not start 6 times in a row (" + why + ") and was restarted 5 times";
    EXPECT_EQ(std::get<DbGaveUp>(events[5]).reason, reason);
    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "pg: postmaster did not start (" + why + ") and was stopped after 120s — restart attempt 1/5");
    EXPECT_EQ(lines[10], "pg: postmaster did not start (" + why +
                             ") and was stopped after 120s, and all 5 restarts are used — leaving it DOWN. See "
                             "qv_pg.log.");
    EXPECT_EQ(supervision_.last_exit(), why);
    EXPECT_EQ(supervision_.status_record(false)["status"], "down");
}

TEST_F(Supervision, AnOrderlyStopAndASecondStop) {
    auto pid = start_watched_server();
    wait_for_pid_file();
    EXPECT_EQ(supervision_.watch_pid(), pid);
    // Port 0 with a watch that has not given up: the server is being looked after.
    auto record = supervision_.status_record(false);
    EXPECT_EQ(record["status"], "starting");
    EXPECT_EQ(record["pid"], pid);

    auto stopped = supervision_.stop_database();
    EXPECT_EQ(stopped, "postgres pid " + std::to_string(pid) + " stopped (fast shutdown)");
    EXPECT_EQ(testing::read_file(root_ / "pg_ctl.args"), "-D " + pgdata().string() + " -m fast -w stop\n");
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{"pg: postmaster exited after a requested stop",
                                                    "pg: stopped (pid " + std::to_string(pid) + ", fast shutdown)"}));
    EXPECT_EQ(env_.fake_clock.graces(), (std::vector<std::chrono::milliseconds>{20s}));
    EXPECT_EQ(supervision_.stop_database(), "no database was running");
}

// pg_ctl cannot be run and the watch does not end within the grace period: the server's whole
// tree goes, a child that left its session included.
TEST_F(Supervision, AfterTheGracePeriodTheTreeIsKilled) {
    const fs::path grandchild_file = root_ / "grandchild";
    write_script(*env_.bin / "postgres", "setsid sleep 1000 &\necho $! > \"" + grandchild_file.string() +
                                             "\"\ntrap '' INT TERM\nwhile :; do sleep 0.05; done");
    fs::remove(*env_.bin / "pg_ctl");
    env_.fake_clock.grace_passes = true;
    auto pid = start_watched_server();
    std::uint32_t grandchild = 0;
    for (int i = 0; i < 500 && grandchild == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        auto text = testing::read_file(grandchild_file);
        if (!text.empty() && text.back() == '\n') grandchild = static_cast<std::uint32_t>(std::stoul(text));
    }
    ASSERT_NE(grandchild, 0u);

    auto stopped = supervision_.stop_database();
    EXPECT_EQ(stopped, "postgres pid " + std::to_string(pid) + " stopped (killed after the grace period)");
    EXPECT_EQ(env_.killed(), (std::vector<std::uint32_t>{pid}));
    // Killed; its end (and the reaping by its new parent) takes a moment.
    for (int i = 0; i < 500 && process_running(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_running(grandchild));
    const std::string pg_ctl = (*env_.bin / "pg_ctl").string();
    EXPECT_TRUE(wait_for_line("pg: postmaster exited after a requested stop"));
    auto lines = pg_lines();
    EXPECT_EQ(lines.front(), "pg: pg_ctl stop failed: " + pg_ctl + ": No such file or directory (os error 2)");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "pg: did not exit within the grace period — killing by pid"),
              lines.end());
}

TEST_F(Supervision, AnAdoptedClusterIsStoppedThroughItsPidFile) {
    auto adopted = spawn_detached(ProcessSpec{{"sleep", "1000"}});
    ASSERT_TRUE(adopted);
    std::ofstream(pgdata() / "postmaster.pid") << *adopted << "\n" << pgdata().string() << "\n";

    auto stopped = supervision_.stop_database();
    const std::string manner = "fast shutdown of an adopted cluster";
    EXPECT_EQ(stopped, "postgres pid " + std::to_string(*adopted) + " stopped (" + manner + ")");
    EXPECT_EQ(pg_lines(), (std::vector<std::string>{
                              "pg: stopping a cluster this process ADOPTED (postmaster pid " + std::to_string(*adopted) +
                                  ") — it holds the instance lock, so the cluster is its to stop",
                              "pg: stopped (pid " + std::to_string(*adopted) + ", " + manner + ")"}));
}

TEST_F(Supervision, AServerThatWillNotStopIsReported) {
    write_script(*env_.bin / "pg_ctl", "exit 1");
    std::ofstream(pgdata() / "postmaster.pid") << "4242\n";
    env_.alive = true;
    env_.fake_clock.real_sleeps = false;
    auto stopped = supervision_.stop_database();
    const std::string failure =
        "postgres pid 4242 is STILL RUNNING after fast shutdown of an adopted cluster — it will not stop";
    EXPECT_EQ(stopped, std::unexpected(failure));
    auto lines = pg_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "pg: pg_ctl stop failed: " + (*env_.bin / "pg_ctl").string() + " exited 1");
    EXPECT_EQ(lines[2], "pg: " + failure);
}

TEST_F(Supervision, NothingToStop) {
    for (std::string content : {"", "abc\n", "+12x\n", "4294967296\n", " \n"}) {
        std::ofstream(pgdata() / "postmaster.pid") << content;
        EXPECT_EQ(supervision_.stop_database(), "no database was running") << content;
    }
    env_.alive = false;
    std::ofstream(pgdata() / "postmaster.pid") << "+4242\r\n";
    EXPECT_EQ(supervision_.stop_database(), "no database was running");
    fs::remove(pgdata() / "postmaster.pid");
    EXPECT_EQ(supervision_.stop_database(), "no database was running");
    env_.data.reset();
    EXPECT_EQ(supervision_.stop_database(), "no database data directory");
    EXPECT_TRUE(pg_lines().empty());
}

// The database's status record: with no port its status follows the lifecycle and the watch;
// with a port, the probe decides (a failure to connect as if there were no port).
TEST_F(Supervision, StatusRecord) {
    const std::string password = "feedc0de";
    std::ofstream(*env_.data / "qv_pg_password") << password;
    testing::ScriptedPgServer accepting([&](testing::PgPeer& p) {
        p.read_startup();
        if (testing::serve_scram(p, password)) testing::serve_select_1(p);
    });
    testing::ScriptedPgServer md5([](testing::PgPeer& p) {
        p.read_startup();
        p.send('R', testing::auth_code(5, "salt"));
    });
    testing::ScriptedPgServer starting([](testing::PgPeer& p) {
        p.read_startup();
        p.send('E', testing::error_fields("57P03", "the database system is starting up"));
    });
    std::uint16_t closed;
    {
        testing::ScriptedPgServer gone([](testing::PgPeer&) {});
        closed = gone.port();
    }
    struct Case {
        std::uint16_t port;
        bool busy;
        std::string status;
        nlohmann::json detail;
    };
    std::vector<Case> cases = {
        {0, true, "starting", nullptr},
        {0, false, "down", nullptr},
        {accepting.port(), false, "ok", nullptr},
        {starting.port(), false, "starting", "the database system is starting up"},
        {md5.port(), true, "down", "server demands authentication (method 5)"},
        {closed, true, "starting", "connect"},
        {closed, false, "down", "connect"},
    };
    for (const auto& c : cases) {
        supervision_.store_port(c.port);
        auto record = supervision_.status_record(c.busy);
        EXPECT_EQ(record["status"], c.status) << c.port << " " << c.busy;
        if (c.detail == "connect")
            EXPECT_TRUE(record["detail"].get<std::string>().starts_with("connect: ")) << record;
        else
            EXPECT_EQ(record["detail"], c.detail) << record;
        EXPECT_EQ(record["port"], c.port ? nlohmann::json(c.port) : nlohmann::json(nullptr));
        EXPECT_EQ(record["pid"], nullptr);
        EXPECT_EQ(record.size(), 8u);
    }
    supervision_.store_port(0);
    supervision_.record_gave_up("why");
    EXPECT_EQ(supervision_.status_record(true)["status"], "starting");
    EXPECT_EQ(supervision_.status_record(false)["reason"], "why");
}

}  // namespace
}  // namespace vantrel
