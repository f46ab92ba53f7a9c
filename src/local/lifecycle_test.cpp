/*
 * Tests of the local tier's lifecycle against a fake environment that records each operation as a
 * string in calls(), can hold an operation at a Gate, and counts health requests and the sleeps of
 * its fake clock. Each test builds its own lifecycle, or a fresh one per case, and checks the
 * calls, the state byte and the log lines that start with "local". Threads the lifecycle starts
 * show up as "thread <name>" and are joined by join_threads, which the fixture also calls when it
 * ends. Gates pause a bring-up inside start_database so the lock, the busy status and the exit
 * step can be exercised against a held lock.
 */
#include "local/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/test_files.h"
#include "testing/test_lifecycle_env.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using testing::BridgeLogCapture;
using testing::FakeLifecycleEnv;
using testing::Gate;
using Calls = std::vector<std::string>;

// The address the fake database start returns unless a test sets another; sidecar launch and
// restart calls are compared against it.
const std::string URL = "postgresql://vantrel:pw@127.0.0.1:5433/vantrel";

// Only the lifecycle's own lines, so lines from other modules in the same capture do not disturb
// comparisons.
std::vector<std::string> local_lines(const BridgeLogCapture& log) { return log.messages_starting_with("local"); }

// Waits until the log holds the line (the flows log from their own threads). A line that never
// comes fails the test after a while, instead of leaving the run hanging; the test goes on, so
// that what it opens afterwards lets its threads end.
void wait_logged(const BridgeLogCapture& log, const std::string& line) {
    // Deadline after which the missing line is reported as a failure rather than waited for
    // forever.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto lines = log.messages();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
        if (std::chrono::steady_clock::now() >= give_up) {
            ADD_FAILURE() << "not logged within 30 s: " << line;
            return;
        }
        // Polls every 5 ms until the line appears or the deadline passes.
        std::this_thread::sleep_for(5ms);
    }
}

class Lifecycle : public ::testing::Test {
protected:
    // Joins every thread the lifecycle started before the members are destroyed, since those
    // threads use both the fake environment and the lifecycle.
    ~Lifecycle() override { env.join_threads(); }

    // The tier as the setup step leaves it once its bring-up has run.
    void bring_up() {
        // Waits for the bring-up thread, so each test starts from a finished bring-up with its
        // three calls recorded.
        lifecycle.start_bring_up();
        env.join_threads();
    }

    BridgeLogCapture log{"lifecycle"};
    FakeLifecycleEnv env;
    LocalLifecycle lifecycle{env};
};

TEST_F(Lifecycle, BringUpStartsTheDatabaseThenTheSidecarWithItsAddress) {
    struct Case {
        std::optional<std::string> url;
        LocalTierState state;
    };
    // With an address the bring-up ends Up and the sidecar gets it; without one it ends
    // DbUnavailable and the sidecar is launched all the same, recorded with "-" for its address.
    for (const auto& c : {Case{URL, LocalTierState::Up}, Case{std::nullopt, LocalTierState::DbUnavailable}}) {
        // A fresh environment and lifecycle per case, so each case's calls start empty and its
        // state starts NotStarted.
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        fresh.database_url = c.url;
        tier.start_bring_up();
        fresh.join_threads();
        EXPECT_EQ(fresh.calls(), (Calls{"thread qv-local-tier-bringup", "start_database",
                                        "launch_sidecar " + c.url.value_or("-")}));
        EXPECT_EQ(tier.state().load(), c.state);
    }
    EXPECT_EQ(local_lines(log), Calls{});  // the bring-up has no line of its own
}

TEST_F(Lifecycle, ABringUpThreadThatCannotStartLeavesTheDatabaseUnavailable) {
    // The fake refuses to start threads; start_bring_up then sets DbUnavailable itself instead of
    // leaving NotStarted.
    env.fake_clock.threads_start = false;
    lifecycle.start_bring_up();
    EXPECT_EQ(lifecycle.state().load(), LocalTierState::DbUnavailable);
    EXPECT_EQ(local_lines(log), Calls{"local tier: could not start the bringup thread (Resource temporarily "
                                      "unavailable) — the local database and backend will not start this session"});
}

TEST_F(Lifecycle, AnUnknownTargetIsRefusedBeforeAnythingElse) {
    bring_up();
    const auto before = env.calls();
    // Matching is exact and case-sensitive: a capitalised name, an empty string and a trailing
    // space are all refused, and the last target checks how quotes, backslashes and newlines are
    // escaped in the message.
    for (std::string target : {"Sidecar", "", "db ", "a\"b\\c\n"}) {
        auto refused = lifecycle.restart_local_services(target);
        ASSERT_FALSE(refused);
        // restart_job wraps the same refusal as ok false with the same error text.
        EXPECT_EQ(lifecycle.restart_job(target), (nlohmann::json{{"ok", false}, {"error", refused.error()}}));
    }
    EXPECT_EQ(lifecycle.restart_local_services("Sidecar").error(),
              "unknown restart target \"Sidecar\" (expected sidecar, db or all)");
    EXPECT_EQ(lifecycle.restart_local_services("a\"b\\c\n").error(),
              "unknown restart target \"a\\\"b\\\\c\\n\" (expected sidecar, db or all)");
    // Nothing reaches the environment and nothing is logged: the target is checked before the
    // lock, the local-tier check or any stop.
    EXPECT_EQ(env.calls(), before);
    EXPECT_EQ(local_lines(log), Calls{});
}

TEST_F(Lifecycle, DbAndAllStopInOrderResetAndStartBothAgain) {
    for (std::string target : {"db", "all"}) {
        SCOPED_TRACE(target);
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        tier.start_bring_up();
        fresh.join_threads();
        // Changed after the bring-up so the restart_sidecar call must carry the address of the new
        // database start, not the one from the bring-up.
        fresh.database_url = "postgresql://vantrel:pw@127.0.0.1:5544/vantrel";
        fresh.status = {{"localDb", "ok"}};
        EXPECT_EQ(tier.restart_job(target), (nlohmann::json{{"ok", true}, {"status", {{"localDb", "ok"}}}}));
        auto calls = fresh.calls();
        // The first three calls are the bring-up's: its thread, start_database and launch_sidecar.
        EXPECT_EQ(Calls(calls.begin() + 3, calls.end()),
                  (Calls{"stop_sidecar", "stop_database", "reset_database_supervision", "start_database",
                         "restart_sidecar postgresql://vantrel:pw@127.0.0.1:5544/vantrel"}));
        EXPECT_EQ(tier.state().load(), LocalTierState::Up);
    }
    auto lines = local_lines(log);
    // The fake's stops report fixed pids, and the lifecycle logs both results on one line in stop
    // order, sidecar first.
    EXPECT_EQ(lines, (Calls{"local: restart requested (db)",
                            "local: stopped in order — sidecar pid 7 stopped; postgres pid 9 stopped (fast shutdown)",
                            "local: restart requested (all)",
                            "local: stopped in order — sidecar pid 7 stopped; postgres pid 9 stopped (fast shutdown)"}));
}

TEST_F(Lifecycle, ARestartStopsAtTheFirstFailureAndSaysWhy) {
    struct Case {
        std::string name;
        std::function<void(FakeLifecycleEnv&)> script;
        std::string error;
        Calls calls;  // after the bring-up's
        LocalTierState state;
    };
    // Each case fails one step: a failed stop ends the restart before anything is started, leaving
    // the state Up, while a database that does not come back still restarts the sidecar without an
    // address and sets DbUnavailable.
    const std::vector<Case> cases = {
        {"sidecar will not stop",
         [](auto& e) { e.sidecar_stopped = std::unexpected(std::string("sidecar pid 7 is STILL RUNNING")); },
         "sidecar pid 7 is STILL RUNNING", {"stop_sidecar"}, LocalTierState::Up},
        {"database will not stop",
         [](auto& e) { e.database_stopped = std::unexpected(std::string("postgres pid 9 is STILL RUNNING")); },
         "postgres pid 9 is STILL RUNNING", {"stop_sidecar", "stop_database"}, LocalTierState::Up},
        {"database does not come back", [](auto& e) { e.database_url = std::nullopt; },
         std::string(DB_DID_NOT_COME_BACK),
         {"stop_sidecar", "stop_database", "reset_database_supervision", "start_database", "restart_sidecar -"},
         LocalTierState::DbUnavailable},
        // The database comes first: the sidecar's failure (here its program is missing) is only
        // the log's.
        {"neither comes back",
         [](auto& e) {
             e.database_url = std::nullopt;
             e.sidecar_restarted = std::unexpected(std::string("vantrel-backend not bundled next to app"));
         },
         std::string(DB_DID_NOT_COME_BACK),
         {"stop_sidecar", "stop_database", "reset_database_supervision", "start_database", "restart_sidecar -"},
         LocalTierState::DbUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        tier.start_bring_up();
        fresh.join_threads();
        c.script(fresh);
        // Every case runs the full restart through restart_job, so the error arrives as ok false
        // with the failing step's text.
        EXPECT_EQ(tier.restart_job("all"), (nlohmann::json{{"ok", false}, {"error", c.error}}));
        auto calls = fresh.calls();
        EXPECT_EQ(Calls(calls.begin() + 3, calls.end()), c.calls);
        EXPECT_EQ(tier.state().load(), c.state);
    }
}

TEST_F(Lifecycle, ASidecarRestartKeepsItsAddressAndLeavesTheStateAlone) {
    // The bring-up ends without a database, so the state is DbUnavailable; a sidecar-only restart
    // must neither touch the database nor change that state, and it reuses the last address
    // choice.
    env.database_url = std::nullopt;
    bring_up();
    EXPECT_TRUE(lifecycle.restart_local_services("sidecar"));
    EXPECT_EQ(env.calls().back(), "restart_sidecar (last url)");
    EXPECT_EQ(lifecycle.state().load(), LocalTierState::DbUnavailable);
    EXPECT_EQ(local_lines(log), Calls{"local: restart requested (sidecar)"});
}

TEST_F(Lifecycle, ARestartIsRefusedWhereThisProcessDoesNotRunTheLocalTier) {
    // The bring-up never ran here, so every target is refused before any call and the state stays
    // NotStarted.
    for (std::string target : {"sidecar", "all"}) {
        EXPECT_EQ(lifecycle.restart_local_services(target).error(), LOCAL_TIER_NOT_HERE);
    }
    EXPECT_EQ(env.calls(), Calls{});
    EXPECT_EQ(lifecycle.state().load(), LocalTierState::NotStarted);
}

// The lock serialises: a restart that comes during the bring-up runs after it, telling the
// window that it waits meanwhile, and a database restart during either is left to it.
TEST_F(Lifecycle, RestartsAndChecksWaitForTheBringUp) {
    Gate database;
    // The bring-up stops inside start_database while holding the lock, so everything below meets a
    // held lock.
    env.hold_start_database = &database;
    lifecycle.start_bring_up();
    database.wait_entered();

    // The recovery check's thread finds the lock taken, logs that it leaves the database to the
    // change in progress, and ends without waiting.
    lifecycle.on_db_event(DbRestarted{5433});
    wait_logged(log, "local: database restarted during a lifecycle change — leaving it to that");
    // The restart blocks on the lock, so it runs on its own thread while the test watches the log
    // for its waiting line.
    std::thread restart([&] { EXPECT_TRUE(lifecycle.restart_local_services("sidecar")); });
    wait_logged(log, "local: a restart waits for the local tier's bring-up, restart or check in progress");
    // Still InProgress, as the held bring-up has not finished.
    EXPECT_EQ(lifecycle.state().load(), LocalTierState::InProgress);
    // Releasing the gate lets the bring-up launch the sidecar and free the lock, which the waiting
    // restart then takes.
    database.open();
    restart.join();
    env.join_threads();
    // The window hears that the restart waits before the bring-up launches the sidecar, and that
    // it goes on just before its own restart_sidecar; the recovery check appears only as its
    // thread.
    EXPECT_EQ(env.calls(), (Calls{"thread qv-local-tier-bringup", "start_database", "thread qv-pg-restarted",
                                  "window: a restart waits", "launch_sidecar " + URL, "window: the restart goes on",
                                  "restart_sidecar (last url)"}));
    // A restart that finds the lock free says nothing to the window.
    EXPECT_TRUE(lifecycle.restart_local_services("sidecar"));
    EXPECT_EQ(env.calls().back(), "restart_sidecar (last url)");
}

// The status that a report carries and that a restart answers with is told whether a bring-up
// or restart is on its way, which only the lifecycle knows: a child not up yet is "starting".
TEST_F(Lifecycle, TheStatusIsToldWhetherTheTierIsOnItsWay) {
    Gate database, saving;
    // The bring-up is held in start_database while the give-up flow is held at save_incident, so
    // the report's status is built while the tier is busy.
    env.hold_start_database = &database;
    env.hold_save = &saving;
    lifecycle.start_bring_up();
    database.wait_entered();
    lifecycle.on_sidecar_event(SidecarGiveUp{"the sidecar exited 6 times in a row", std::nullopt, 5});
    saving.wait_entered();  // the report's status is built by now
    saving.open();
    database.open();
    env.join_threads();
    EXPECT_TRUE(lifecycle.restart_job("sidecar")["ok"]);
    // The first status, built during the bring-up, says busy; the one the later restart answers
    // with does not.
    EXPECT_EQ(env.statuses_busy(), (std::vector<bool>{true, false}));
}

// A bring-up that fails by an exception ends its thread only, and leaves the lock poisoned.
TEST_F(Lifecycle, APoisonedLockIsTakenByRestartsAndLeftAloneByTheCheck) {
    // The throw escapes the bring-up's body: the thread ends, the lock's holder ends by an
    // exception and marks the lock poisoned, and the panic is logged.
    env.on_start_database = [] { throw std::runtime_error("initdb vanished"); };
    bring_up();
    ASSERT_TRUE(lifecycle.lock().poisoned());
    EXPECT_EQ(env.calls(), (Calls{"thread qv-local-tier-bringup", "start_database"}));
    EXPECT_NE(log.text().find("PANIC: panicked at <unknown>:0:0:\\ninitdb vanished"), std::string::npos);

    // Called directly: the check treats the poisoned lock as held and only logs that it leaves the
    // database to the change in progress.
    lifecycle.db_recovery(5433, 42);
    EXPECT_EQ(local_lines(log).back(), "local: database restarted during a lifecycle change — leaving it to that");
    env.on_start_database = nullptr;
    // A restart takes the poisoned lock as usual and, with the throw removed, runs through to
    // restart_sidecar with the default address.
    EXPECT_TRUE(lifecycle.restart_local_services("all"));
    EXPECT_EQ(env.calls().back(), "restart_sidecar " + URL);
}

TEST_F(Lifecycle, TheRecoveryCheckConfirmsTheDatabaseThenGivesTheSidecarItsBudget) {
    using Health = std::expected<nlohmann::json, std::string>;
    // Sidecar health replies: db_live ok, not ok with and without a reason, an ok that is not a
    // boolean, and no reply at all.
    const Health live = nlohmann::json{{"db_live", {{"ok", true}}}};
    const Health broken = nlohmann::json{{"db_live", {{"ok", false}, {"error", "connection refused"}}}};
    const Health silent = nlohmann::json{{"db_live", {{"ok", false}}}};
    const Health unsure = nlohmann::json{{"db_live", {{"ok", "yes"}}}};
    const Health gone = std::unexpected(std::string("Connection refused"));
    // The fake wait reports the database accepting after 1.2 s, a line every case logs before the
    // sidecar is checked.
    const std::string accepted = "local: database on :5433 accepting queries after 1.2s — checking the sidecar";
    struct Case {
        std::string name;
        std::deque<Health> health;
        std::chrono::milliseconds budget;
        Calls lines;  // after the first two
        bool restarted;
    };
    // The last reply repeats once the deque is used up; with polls every 0.5 s, three broken
    // replies at 0, 0.5 and 1.0 s and then live gives recovery at 1.5 s, and a 200 ms budget is
    // logged as 0s.
    const std::vector<Case> cases = {
        {"it reconnects by itself", {broken, broken, broken, live}, 30s,
         {"local: sidecar recovered on its own 1.5s after the database came back — no restart"}, false},
        {"it never says", {nlohmann::json{{"db", "postgres"}}}, 30s,
         {"local: sidecar answers but reports no db_live, so its reconnection cannot be confirmed — not restarting it "
          "(measured 2026-09-23: it reconnects on its own)"},
         false},
        {"db_live without a boolean", {unsure}, 30s,
         {"local: sidecar answers but reports no db_live, so its reconnection cannot be confirmed — not restarting it "
          "(measured 2026-09-23: it reconnects on its own)"},
         false},
        {"broken for the whole budget", {broken}, 30s,
         {"local: sidecar has not recovered 30s after the database came back (db_live not ok: connection refused) — "
          "restarting it"},
         true},
        {"broken without a reason", {silent}, 2s,
         {"local: sidecar has not recovered 2s after the database came back (db_live not ok: unknown) — restarting it"},
         true},
        {"no answer at all, short budget", {gone}, 200ms,
         {"local: sidecar has not recovered 0s after the database came back (no answer: Connection refused) — "
          "restarting it"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = local_lines(log).size();
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        fresh.health = c.health;
        // Runs the check on the test's own thread with a chosen budget instead of the default,
        // following pid 42, the server the fake reports as running.
        tier.confirm_db_recovery(5433, 42, c.budget);
        Calls lines = {"local: database restarted on :5433 — confirming it accepts queries", accepted};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        auto logged = local_lines(log);
        EXPECT_EQ(Calls(logged.begin() + static_cast<std::ptrdiff_t>(earlier), logged.end()), lines);
        auto calls = fresh.calls();
        // The sidecar is restarted only when the budget ran out with db_live not ok or no answer,
        // never when db_live is missing or not a boolean.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart_sidecar (last url)"), c.restarted ? 1 : 0);
    }
}

TEST_F(Lifecycle, TheRecoveryCheckPollsEveryHalfSecondUntilTheBudgetIsSpent) {
    env.health = {nlohmann::json{{"db_live", {{"ok", false}, {"error", "x"}}}}};
    lifecycle.confirm_db_recovery(5433, 42, 30s);
    // A 30 s budget polled every 0.5 s gives 60 sleeps and 61 requests, counting the one at zero.
    EXPECT_EQ(env.health_requests(), 61);  // at 0, 0.5, ... 30 s
    EXPECT_EQ(env.sleeps(), 60);
    // A failing sidecar restart at the end of the budget is logged with its reason.
    env.sidecar_restarted = std::unexpected(std::string("sidecar pid 7 is STILL RUNNING"));
    lifecycle.confirm_db_recovery(5433, 42, 1s);
    EXPECT_EQ(local_lines(log).back(), "local: sidecar restart failed: sidecar pid 7 is STILL RUNNING");
}

TEST_F(Lifecycle, ADatabaseThatDoesNotAcceptQueriesEndsTheCheck) {
    // The check stops at the wait for queries and never asks the sidecar.
    env.accepting = std::unexpected(std::string("not accepting connections after 120s: connection refused"));
    lifecycle.db_recovery(5433, 42);
    EXPECT_EQ(local_lines(log), (Calls{"local: database restarted on :5433 — confirming it accepts queries",
                                       "local: database on :5433 restarted but is NOT accepting queries: not "
                                       "accepting connections after 120s: connection refused"}));
    EXPECT_EQ(env.health_requests(), 0);
}

TEST_F(Lifecycle, GiveUpsOfEitherChildReachTheFlowOnAThreadOfTheirOwn) {
    // The database's give-up takes its last exit and restart count from the supervision at the
    // time of the event, as the second give-up with cleared values shows.
    env.database_exit = "exit code: 1";
    env.database_restart_count = 5;
    lifecycle.on_db_event(DbGaveUp{"postgres exited 6 times in a row"});
    env.join_threads();
    env.database_exit = std::nullopt;
    env.database_restart_count = 0;
    lifecycle.on_db_event(DbGaveUp{"again"});
    env.join_threads();
    lifecycle.on_sidecar_event(SidecarGiveUp{"it keeps exiting", std::nullopt, 5});
    env.join_threads();

    Calls saves;
    for (auto& call : env.calls())
        if (call.starts_with("save_incident") || call.starts_with("thread")) saves.push_back(call.substr(0, call.find(" version=")));
    EXPECT_EQ(saves, (Calls{"thread qv-give-up",
                            "save_incident db (postgres exited 6 times in a row) exit=exit code: 1 restarts=5",
                            "thread qv-give-up", "save_incident db (again) exit=- restarts=0", "thread qv-give-up",
                            "save_incident sidecar (it keeps exiting) exit=- restarts=5"}));
    // The first give-up's line says the sidecar is left running.
    EXPECT_EQ(local_lines(log).front(),
              "local: the DATABASE gave up (postgres exited 6 times in a row). The sidecar is left running so it can "
              "serve health; the fault is the database, not the backend.");
}

TEST_F(Lifecycle, TheGiveUpDialogsRestartIsAFullRestart) {
    bring_up();
    // The fake answers the give-up question with a restart, which must run as a full restart like
    // the target all.
    env.choice = GiveUpChoice::RestartLocalServices;
    lifecycle.on_sidecar_event(SidecarGiveUp{"it keeps exiting", "exit code: 4", 5});
    env.join_threads();
    auto calls = env.calls();
    auto asked = std::find(calls.begin(), calls.end(), "ask_give_up_choice");
    ASSERT_NE(asked, calls.end());
    EXPECT_EQ(Calls(asked + 1, calls.end()), (Calls{"stop_sidecar", "stop_database", "reset_database_supervision",
                                                    "start_database", "restart_sidecar " + URL}));
}

// Closing the program while the bring-up starts the database: the exit step waits for it, and
// nothing is started after the exit step has begun.
TEST_F(Lifecycle, OnceTheExitStepHasBegunNoChildIsStarted) {
    Gate database;
    // The bring-up is held inside start_database, holding the lock, when the exit step begins.
    env.hold_start_database = &database;
    lifecycle.start_bring_up();
    database.wait_entered();

    // settle_for_exit sets the closing flag and then waits for the lock, so it runs on its own
    // thread; 60 s is far more than the release below takes.
    std::thread exit_step([&] { lifecycle.settle_for_exit(60s); });
    wait_logged(log,
                "local: Vantrel is closing — waiting for the local tier's bring-up, restart or check in progress, "
                "which starts nothing more");
    // Released after closing has begun: the bring-up finishes start_database but must not launch
    // the sidecar.
    database.open();
    exit_step.join();
    env.join_threads();
    EXPECT_EQ(env.calls(), (Calls{"thread qv-local-tier-bringup", "start_database"}));
    EXPECT_EQ(local_lines(log).back(), "local: Vantrel is closing — the local backend is not started");

    // After settling, a restart is refused with the closing message, a second bring-up starts
    // nothing, and a check ends before asking the sidecar.
    EXPECT_EQ(lifecycle.restart_local_services("all").error(), LOCAL_TIER_CLOSING);
    lifecycle.bring_up();
    env.health = {nlohmann::json{{"db_live", {{"ok", false}}}}};
    lifecycle.confirm_db_recovery(5433, 42, 30s);  // the sidecar stays as the exit step left it
    EXPECT_EQ(local_lines(log).back(), "local: the check of the database on :5433 ends: Vantrel is closing");
    EXPECT_EQ(env.health_requests(), 0);
    auto calls = env.calls();
    // Only the first bring-up's start_database ran, and no sidecar restart happened at all.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start_database"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("restart_sidecar"); }), 0);
}

// Told to stop, a bring-up or a check ends at once, so the exit step need not wait for its
// database start or its wait for queries, however long those would take; one that does not
// heed the stop is waited for no longer than the exit step's limit.
TEST_F(Lifecycle, TheExitStepStopsWhatRunsAndWaitsAtMostItsLimit) {
    const std::string waiting =
        "local: Vantrel is closing — waiting for the local tier's bring-up, restart or check in progress, which "
        "starts nothing more";
    struct Case {
        std::string name;
        std::function<void(FakeLifecycleEnv&, LocalLifecycle&, Gate&)> begin;  // returns once it runs
        std::chrono::milliseconds limit;
        Calls lines;  // after the waiting line
    };
    const std::vector<Case> cases = {
        {"a bring-up starting the database",
         [](auto& e, auto& tier, Gate&) {
             // The fake's start_database blocks until the stop request; the loop waits for its
             // second call, start_database, which follows the thread start.
             e.start_database_until_stopped = true;
             tier.start_bring_up();
             while (e.calls().size() < 2) std::this_thread::sleep_for(1ms);
         },
         60s, {"local: Vantrel is closing — the local backend is not started"}},
        {"a check waiting for queries",
         [this](auto& e, auto& tier, Gate&) {
             // The wait for queries never succeeds by itself, so only the stop request ends it.
             e.accepting_never = true;
             tier.on_db_event(DbRestarted{5433});
             wait_logged(log, "local: database restarted on :5433 — confirming it accepts queries");
         },
         60s, {"local: the check of the database on :5433 ends: Vantrel is closing"}},
        {"a bring-up that does not heed the stop",
         [](auto& e, auto& tier, Gate& gate) {
             // The gate ignores the stop request, so settle_for_exit must give up after its 100 ms
             // limit, logged as 0.1s.
             e.hold_start_database = &gate;
             tier.start_bring_up();
             gate.wait_entered();
         },
         100ms,
         {"local: Vantrel is closing — the bring-up, restart or check in progress has not ended within 0.1s; "
          "stopping the local services without waiting for it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        c.begin(fresh, tier, gate);
        const auto earlier = local_lines(log).size();
        tier.settle_for_exit(c.limit);
        // A bring-up let go after the exit step has gone on still starts nothing.
        gate.open();
        fresh.join_threads();
        auto logged = local_lines(log);
        Calls lines = {waiting};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // Compares only as many lines as expected after the waiting line, since a bring-up
        // released late may still log more.
        EXPECT_EQ(Calls(logged.begin() + static_cast<std::ptrdiff_t>(earlier),
                        logged.begin() + static_cast<std::ptrdiff_t>(std::min(logged.size(), earlier + lines.size()))),
                  lines);
        auto calls = fresh.calls();
        // In no case is the sidecar launched.
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& call) { return call.starts_with("launch"); }), 0);
    }
}

// The server a check waits for goes away (killed, or already replaced by the watch's next
// start): the check ends there and lets go of the lock, which the next server's check needs.
TEST_F(Lifecycle, ACheckEndsAsSoonAsItsServerIsGone) {
    const nlohmann::json broken = {{"db_live", {{"ok", false}, {"error", "connection refused"}}}};
    struct Case {
        std::string name;
        std::function<void(FakeLifecycleEnv&)> script;
        std::string end;
        int health_requests;
    };
    const std::vector<Case> cases = {
        {"killed while it starts up",
         [](auto& e) {
             // on_wait runs while the check waits for queries: the server is killed here, or in
             // the next case the watch names pid 43; either way pid 42 no longer counts as
             // running.
             e.accepting_never = true;
             e.on_wait = [&e] { e.server_alive = false; };
         },
         "its server (pid 42) is gone", 0},
        {"restarted again by its watch",
         [](auto& e) {
             e.accepting_never = true;
             e.on_wait = [&e] { e.server_pid = 43; };
         },
         "its server (pid 42) is gone", 0},
        {"killed while the sidecar has not recovered",
         [&](auto& e) {
             e.health = {broken};
             // The server dies during the first health poll, so exactly one request is made before
             // the check ends.
             e.on_health = [&e] { e.server_alive = false; };
         },
         "its server (pid 42) is gone", 1},
        {"no watch left by the time of the event", [](auto& e) { e.server_pid = std::nullopt; }, "its server is gone",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLifecycleEnv fresh;
        LocalLifecycle tier(fresh);
        c.script(fresh);
        tier.on_db_event(DbRestarted{5433});
        fresh.join_threads();
        EXPECT_EQ(local_lines(log).back(), "local: the check of the database on :5433 ends: " + c.end);
        EXPECT_EQ(fresh.health_requests(), c.health_requests);
        auto calls = fresh.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart_sidecar (last url)"), 0);
        // Each check leaves the lock free when it ends, so the next server's check can take it.
        EXPECT_TRUE(tier.lock().try_lock());
    }
}

TEST_F(Lifecycle, TheExitStepDoesNotWaitWhenNothingIsInProgress) {
    // The bring-up has finished and the lock is free, so settling only sets the closing flag and
    // logs nothing.
    bring_up();
    lifecycle.settle_for_exit();
    EXPECT_TRUE(lifecycle.shutting_down());
    EXPECT_EQ(local_lines(log), Calls{});
}

}  // namespace
}  // namespace vantrel
