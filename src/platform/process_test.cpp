/*
 * Checks run_process, spawn_detached, start_process and end_waited_children on Linux by running
 * small sh scripts and reading back their output, /proc entries and files they write. Results are
 * compared field by field: output, exit code, signal, time-limit and stop flags, start-failure
 * messages. Many tests also poll /proc to prove that every process the child started has ended,
 * including ones in the background or in another session.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/waited_children.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole script goes to sh -c as one argument, so its quoting is the shell's, not the
// spawner's.
ProcessSpec sh(std::string script) { return ProcessSpec{{"sh", "-c", std::move(script)}}; }

// A start failure is recorded as a test failure, but an empty result is still returned so the
// test's later checks run and report too.
ProcessResult run_ok(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    auto r = run_process(spec, limit);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
}

using TempDir = testing::TempFolder;

// Polls every 10ms until the /proc entry is gone; an unreaped zombie keeps its entry, so true
// means the process ended and was reaped.
bool process_gone(pid_t pid, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunProcess, CapturesBothStreamsWholeWithoutDeadlock) {
    // Both streams far beyond a pipe's buffer, the larger one written first.
    auto r = run_ok(sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo tail; exit 3"));
    // 3000000 zero bytes plus "tail\n" gives 3000005; with both streams far larger than a pipe
    // holds, the run finishes only if both are drained while the child writes.
    EXPECT_EQ(r.out.size(), 3000005u);
    EXPECT_EQ(r.out.substr(r.out.size() - 5), "tail\n");
    EXPECT_EQ(r.err.size(), 2000000u);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.signal);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, StdinIsEmptyAndArgumentsPassUnchanged) {
    auto r = run_ok(ProcessSpec{{"cat"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // No shell in between: quotes, spaces and control bytes arrive as they are.
    auto args = run_ok(ProcessSpec{{"printf", "%s|%s", "a b 'c' $HOME", std::string("x\x1fy\x1e", 4)}});
    EXPECT_EQ(args.out, std::string("a b 'c' $HOME|x\x1fy\x1e"));
}

TEST(RunProcess, ReportsSignalEnd) {
    auto r = run_ok(sh("kill -TERM $$"));
    // A signal end is reported as exit code -1 with the signal number set.
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProcess, StartFailuresAreErrorsNotExitCodes) {
    TempDir dir;
    // Start failures come back as the system's error text with the errno in parentheses: 2 for a
    // missing program, path or working folder, 13 below.
    auto missing = run_process(ProcessSpec{{"vantrel-no-such-program"}}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto missing_path = run_process(ProcessSpec{{(dir.path() / "nope").string()}}, std::nullopt);
    ASSERT_FALSE(missing_path);
    EXPECT_EQ(missing_path.error(), "No such file or directory (os error 2)");

    ProcessSpec bad_cwd{{"true"}};
    bad_cwd.cwd = dir.path() / "absent";
    auto no_cwd = run_process(bad_cwd, std::nullopt);
    ASSERT_FALSE(no_cwd);
    EXPECT_EQ(no_cwd.error(), "No such file or directory (os error 2)");

    auto not_exec = dir.path() / "plain";
    // The script is written without execute permission, so it is found on PATH but the exec is
    // refused with EACCES.
    std::ofstream(not_exec) << "#!/bin/sh\n";
    ProcessSpec on_path{{"plain"}};
    on_path.env_set = {{"PATH", dir.path().string()}};
    auto denied = run_process(on_path, std::nullopt);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");

    // An empty argument list has no program to start and must be an error too.
    auto empty = run_process(ProcessSpec{}, std::nullopt);
    EXPECT_FALSE(empty);
}

TEST(RunProcess, WorkingFolderAndEnvironment) {
    TempDir dir;
    testing::ScopedEnv keep("VANTREL_TEST_KEEP", "kept");
    testing::ScopedEnv drop("VANTREL_TEST_DROP", "dropped");
    testing::ScopedEnv family_a("VANTREL_TEST_FAMILY_A", "a");
    testing::ScopedEnv family_b("VANTREL_TEST_FAMILY_B", "b");
    // ${VAR-unset} prints "unset" only when VAR is absent from the environment, which tells
    // removal apart from an empty value.
    ProcessSpec spec = sh("pwd; echo \"$VANTREL_TEST_KEEP|${VANTREL_TEST_DROP-unset}|$VANTREL_TEST_NEW\"; "
                          "echo \"${VANTREL_TEST_FAMILY_A-unset}|$VANTREL_TEST_FAMILY_B\"");
    spec.cwd = dir.path();
    spec.env_set = {{"VANTREL_TEST_NEW", "new=value"}, {"VANTREL_TEST_FAMILY_B", "ours"}};
    spec.env_unset = {"VANTREL_TEST_DROP"};
    // The prefix removes FAMILY_A; FAMILY_B matches it too, but the expected "ours" shows a value
    // in env_set wins over a removed prefix.
    spec.env_unset_prefixes = {"VANTREL_TEST_FAMILY_"};
    auto r = run_ok(spec);
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\nkept|unset|new=value\nunset|ours\n");
}

// A folder held open stays the child's working folder when its path is made to lead elsewhere,
// and a program named by a relative path is found in it.
TEST(RunProcess, WorkingFolderHeldOpen) {
    TempDir dir;
    fs::create_directories(dir.path() / "granted");
    fs::create_directories(dir.path() / "elsewhere");
    std::ofstream(dir.path() / "granted" / "here.sh") << "#!/bin/sh\npwd -P\n";
    fs::permissions(dir.path() / "granted" / "here.sh", fs::perms::owner_all);
    // The folder is opened before the rename, so the held descriptor follows the directory itself
    // to its new name.
    auto folder = system_file_system().open_folder(dir.path() / "granted");
    ASSERT_TRUE(folder);
    fs::rename(dir.path() / "granted", dir.path() / "moved");
    // The old path now leads to "elsewhere"; pwd -P printing "moved" shows the child's working
    // folder came from the descriptor, not the path.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "granted");

    ProcessSpec spec{{"./here.sh"}};
    spec.cwd = dir.path() / "granted";
    spec.working_folder = &*folder;
    EXPECT_EQ(run_ok(spec).out, fs::canonical(dir.path() / "moved").string() + "\n");
}

// Relative PATH entries name folders beside the working folder (for git, a granted one): no
// program is looked up there, and the child, which looks up programs itself, never gets them.
TEST(RunProcess, ProgramsAreNeverTakenFromRelativePathEntries) {
    TempDir dir;
    const auto work = dir.path() / "work", absolute = dir.path() / "absolute";
    for (const auto& folder : {work / "bin", absolute}) fs::create_directories(folder);
    auto program = [](const fs::path& path, const std::string& script) {
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path, fs::perms::owner_all);
    };
    // Each planted copy prints "planted", so any lookup in the working folder, its bin or of sh
    // from there would show in the output.
    for (const auto& planted : {work / "vantrel-fake-tool", work / "bin" / "vantrel-fake-tool", work / "sh"})
        program(planted, "echo planted");
    program(absolute / "vantrel-fake-tool", "echo \"$PATH\"");
    auto folder = system_file_system().open_folder(work);
    ASSERT_TRUE(folder);
    const auto a = absolute.string();

    // The tool on the absolute entry prints its PATH, so each case shows what reaches the child:
    // empty, "." and "bin" entries are dropped, while an absolute but missing /nonexistent stays.
    const std::pair<std::string, std::string> cases[] = {
        {":" + a, a},
        {".:" + a + "::bin", a},
        {"bin:/nonexistent:" + a + ":", "/nonexistent:" + a},
    };
    for (const auto& [path, child_path] : cases) {
        ProcessSpec spec{{"vantrel-fake-tool"}};
        spec.working_folder = &*folder;
        spec.env_set = {{"PATH", path}};
        EXPECT_EQ(run_ok(spec).out, child_path + "\n") << path;
    }
    // Nothing but relative entries: as without PATH, the child goes without, and its programs
    // come from the system's folders.
    ProcessSpec spec = sh("echo ran");
    spec.working_folder = &*folder;
    spec.env_set = {{"PATH", ".:bin"}};
    // sh is still found in the system's folders, not the planted work/sh.
    EXPECT_EQ(run_ok(spec).out, "ran\n");
    spec.argv = {"env"};
    // The leading line break lets the search also match PATH= on the first line of env's output.
    EXPECT_EQ(("\n" + run_ok(spec).out).find("\nPATH="), std::string::npos);
    spec.argv = {"vantrel-fake-tool"};
    // With only relative entries the tool in "absolute" is out of reach, so starting it fails as a
    // missing program.
    EXPECT_EQ(run_process(spec, std::nullopt).error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, ProgramIsLookedUpOnTheChildsPath) {
    TempDir dir;
    auto tool = dir.path() / "vantrel-fake-tool";
    std::ofstream(tool) << "#!/bin/sh\necho fake \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    ProcessSpec spec{{"vantrel-fake-tool", "one"}};
    // The lookup uses the PATH given to the child, not this process's, and skips the missing first
    // entry.
    spec.env_set = {{"PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_ok(spec).out, "fake one\n");
}

TEST(RunProcess, ChildGetsCleanSessionSignalsAndDescriptors) {
    // A descriptor of ours without close-on-exec, and an ignored SIGPIPE, must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 clears close-on-exec on its copy, so descriptor 57 would survive the exec unless the
    // spawner closes it.
    ASSERT_EQ(::dup2(leaked, 57), 57);
    // An ignored disposition survives exec, so the child sees SIGPIPE at its default only if the
    // spawner resets it.
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

    // The stat fields read into a to f are pid, command, state, parent, group and session, so f is
    // the session id.
    auto r = run_ok(sh("read -r a b c d e f rest < /proc/$$/stat; echo \"$$ $f\";"
                       "test -e /proc/$$/fd/57 && echo leaked || echo clean;"
                       "grep SigIgn /proc/$$/status"));
    ::signal(SIGPIPE, old_pipe);
    ::close(57);
    ::close(leaked);

    std::istringstream lines(r.out);
    std::string ids, fd_line, ign_line;
    std::getline(lines, ids);
    std::getline(lines, fd_line);
    std::getline(lines, ign_line);
    std::istringstream id_parts(ids);
    std::string pid, session;
    id_parts >> pid >> session;
    EXPECT_EQ(pid, session) << "child should lead a session of its own";
    EXPECT_EQ(fd_line, "clean");
    // The standard signals (1-31) are all at their default; the C library keeps its own above.
    ASSERT_EQ(ign_line.rfind("SigIgn:\t", 0), 0u) << ign_line;
    // SigIgn is a hex mask with bit n-1 for signal n; substr(8) skips "SigIgn:" and the tab, and
    // 0x7FFFFFFF keeps signals 1 to 31.
    EXPECT_EQ(std::stoull(ign_line.substr(8), nullptr, 16) & 0x7FFFFFFFull, 0u) << ign_line;
}

TEST(RunProcess, TimeLimitKillsTheWholeGroup) {
    auto start = std::chrono::steady_clock::now();
    // The script prints its background child's pid first, then blocks past the 300ms limit.
    auto r = run_ok(sh("sleep 30 & echo $!; sleep 30"), 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(took, 10s);
    // The first line of output is that pid; the kill at the limit went to the group, which the
    // background sleep shares.
    pid_t grandchild = std::stoi(r.out);
    EXPECT_TRUE(process_gone(grandchild, 5s)) << "background child outlived the time limit";
}

// A stop asks the child's whole group to end, as a Ctrl-C does: one that cleans up on the way out
// gets to; one that ignores the request is killed after the grace period.
TEST(RunProcess, AStopAsksTheGroupToEndAndKillsItAfterTheGrace) {
    struct Case {
        std::string name;
        std::string on_term;  // the shell's trap for SIGTERM
        int exit_code;
        std::optional<int> signal;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"cleans up", "echo cleaned up; exit 7", 7, std::nullopt, "running\ncleaned up\n"},
        {"ignores it", "", -1, SIGKILL, "running\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto running = dir.path() / "running";
        // The background sleep is of the child's group, so the request reaches it too.
        auto script = "trap '" + c.on_term + "' TERM; sleep 30 & echo $! > '" + (dir.path() / "pid").string() +
                      "'; echo running; touch '" + running.string() + "'; while :; do sleep 0.05; done";
        const auto start = std::chrono::steady_clock::now();
        // The stop is asked for only once "running" exists, so the trap is set and the first line
        // written before the group is signalled.
        auto r = run_process(sh(script), 60s, [&] { return fs::exists(running); });
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->stopped);
        EXPECT_FALSE(r->timed_out);
        // The trap's exit 7 means an ordinary exit without a signal; the ignoring shell is ended
        // by SIGKILL after the grace, with exit code -1.
        EXPECT_EQ(r->exit_code, c.exit_code);
        EXPECT_EQ(r->signal, c.signal);
        EXPECT_EQ(r->out, c.out);
        // The loop never ends on its own and the limit is 60s, so finishing within 20s shows the
        // stop, not the limit, ended the run.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        std::ifstream pid_file(dir.path() / "pid");
        pid_t background = 0;
        pid_file >> background;
        ASSERT_GT(background, 0);
        EXPECT_TRUE(process_gone(background, 5s)) << "the group's background child outlived the stop";
    }
    // Never asked to stop: the run is as without the question.
    auto r = run_process(sh("echo done"), 60s, [] { return false; });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->stopped);
    EXPECT_EQ(r->out, "done\n");
}

TEST(RunProcess, DoesNotWaitForDescendantsHoldingThePipes) {
    // A child that leaves a background process holding its output: the run ends with the child.
    auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe; the run must end when sh exits rather than
    // wait for the pipe to close.
    auto r = run_ok(sh("sleep 30 & echo $!"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.exit_code, 0);
    pid_t grandchild = std::stoi(r.out);
    ::kill(grandchild, SIGKILL);
}

TEST(RunProcess, ChildClosingItsStreamsStillHonoursTheTimeLimit) {
    // Closing both streams gives the reader an early end of input, yet the time limit must still
    // end the still-running child.
    auto r = run_ok(sh("exec >&- 2>&-; sleep 30"), 300ms);
    EXPECT_TRUE(r.timed_out);
}

TEST(RunProcess, ManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &good] {
            for (int k = 0; k < 10; ++k) {
                // 8 threads with 10 runs each makes 80; each run echoes its own number, thread 3's
                // fifth run printing "304", so crossed output shows as a miss.
                auto r = run_process(ProcessSpec{{"echo", std::to_string(i * 100 + k)}}, 10s);
                if (r && r->out == std::to_string(i * 100 + k) + "\n" && r->exit_code == 0) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 80);
}

// What the exit step does to the children still running: each ends with every process it
// started (also one that left its session), one that ignores the request is killed after the
// grace, and none starts after. It closes the process's registry for good, so it runs in a
// process of its own.
TEST(EndWaitedChildrenDeathTest, EndsEachChildWithAllItStartedAndStartsNoMore) {
    TempDir dir;
    const auto ignoring = dir.path() / "ignoring", obeying = dir.path() / "obeying";
    auto end_them = [&] {
        std::optional<ProcessResult> ignored, obeyed;
        std::thread first([&] {
            // setsid moves this sleep out of the shell's session and group, so only a walk of the
            // shell's descendants reaches it.
            ignored = run_process(sh("trap '' TERM; setsid sleep 30 & echo $! > '" + ignoring.string() +
                                     "'; while :; do sleep 0.05; done"),
                                  60s).value_or(ProcessResult{});
        });
        std::thread second([&] {
            obeyed = run_process(sh("sleep 30 & echo $! > '" + obeying.string() + "'; wait"), 60s)
                         .value_or(ProcessResult{});
        });
        // Both children have written a whole pid line, or 20s have passed, before the exit step
        // begins.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!(testing::read_file(ignoring).ends_with('\n') && testing::read_file(obeying).ends_with('\n')) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        // With a 300ms grace, the names returned are those of the two children still running, both
        // sh.
        const auto programs = end_waited_children(300ms);
        first.join();
        second.join();
        // The ignoring shell must end by SIGKILL, the obeying one by SIGTERM, and a new run must
        // be refused with PROGRAM_ENDING.
        const bool ok = programs == std::vector<std::string>{"sh", "sh"} && ignored->signal == SIGKILL &&
                        obeyed->signal == SIGTERM &&
                        run_process(ProcessSpec{{"true"}}, 10s).error() == PROGRAM_ENDING;
        // _Exit reports the verdict as the exit code without running teardown in the forked
        // process.
        std::_Exit(ok ? 0 : 1);
    };
    // EXPECT_EXIT runs the lambda in a process of its own, so the closed registry never reaches
    // the other tests.
    EXPECT_EXIT(end_them(), ::testing::ExitedWithCode(0), "");
    for (const auto& file : {ignoring, obeying}) {
        pid_t started = 0;
        std::ifstream(file) >> started;
        ASSERT_GT(started, 0) << file;
        // This includes the sleep that left its session, which only the tree walk could reach.
        EXPECT_TRUE(process_gone(started, 5s)) << file << ": a process the child started outlived it";
    }
}

TEST(SpawnDetached, RunsInItsOwnSessionAndLeavesNoZombie) {
    TempDir dir;
    auto record = dir.path() / "record";
    // With sh -c the first argument after the script becomes $0, so pushing the record path makes
    // $0 the file to write.
    ProcessSpec spec = sh("read -r a b c d e f rest < /proc/$$/stat; echo \"$$ $f $(pwd)\" > \"$0\"");
    spec.argv.push_back(record.string());
    spec.cwd = dir.path();
    auto pid = spawn_detached(spec);
    ASSERT_TRUE(pid) << pid.error();
    // Reaped in the background: its /proc entry goes away once it ends.
    EXPECT_TRUE(process_gone(*pid, 5s)) << "detached child left a zombie";
    std::ifstream in(record);
    std::string child, session, cwd;
    in >> child >> session >> cwd;
    EXPECT_EQ(child, std::to_string(*pid));
    // A session id equal to the child's pid means it leads a session of its own.
    EXPECT_EQ(session, child);
    EXPECT_EQ(cwd, fs::canonical(dir.path()).string());
}

TEST(SpawnDetached, MissingProgramIsAStartFailure) {
    auto pid = spawn_detached(ProcessSpec{{"vantrel-no-such-program", "x"}});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), "No such file or directory (os error 2)");
}

TEST(StartProcess, RedirectsToFilesAndReportsTheEnd) {
    TempDir dir;
    auto log = dir.path() / "child.log";
    std::ofstream(log) << "earlier\n";
    // Both streams append to the same file, so "earlier" stays and the lines follow in the order
    // written.
    auto child = start_process(sh("echo out; echo err >&2; exit 7"), StreamTarget::append_to(log),
                               StreamTarget::append_to(log));
    ASSERT_TRUE(child) << child.error();
    ProcessExit end = child->wait();
    EXPECT_EQ(end.exit_code, 7);
    EXPECT_FALSE(end.signal);
    // wait after the child has been reaped repeats the stored result.
    EXPECT_EQ(child->wait().exit_code, 7);  // the same answer again
    EXPECT_FALSE(child->kill(SIGTERM)) << "a reaped child must not be signalled";
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "earlier\nout\nerr\n");

    // A log file whose folder does not exist fails the start with ENOENT rather than starting the
    // child.
    auto no_folder = start_process(ProcessSpec{{"true"}}, StreamTarget::append_to(dir.path() / "no" / "x.log"),
                                   StreamTarget::null());
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
    auto missing = start_process(ProcessSpec{{"vantrel-no-such-program"}}, StreamTarget::null(), StreamTarget::null());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(StartProcess, KillWhileAnotherThreadWaitsReachesTheGroup) {
    TempDir dir;
    auto pid_file = dir.path() / "grandchild";
    // $0 is the pid file again; wait keeps the shell alive as long as its sleep.
    ProcessSpec spec = sh("sleep 30 & echo $! > \"$0\"; wait");
    spec.argv.push_back(pid_file.string());
    auto child = start_process(spec, StreamTarget::null(), StreamTarget::null());
    ASSERT_TRUE(child) << child.error();
    // try_wait does not block and is empty while the child runs.
    EXPECT_EQ(child->try_wait(), std::nullopt);

    std::optional<ProcessExit> seen;
    // The watcher blocks in wait while the main thread sends the signal, so kill must work while
    // another thread waits.
    std::thread watcher([&] { seen = child->wait(); });
    // The shell writes the grandchild's pid and a line break: the whole line is the sign.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!testing::read_file(pid_file).ends_with('\n') && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // SIGTERM reaches the group, ending both the waiting shell and its background sleep.
    EXPECT_TRUE(child->kill(SIGTERM));
    watcher.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->signal, SIGTERM);
    EXPECT_TRUE(process_gone(grandchild, 5s)) << "the child's group was not signalled";
    // The watcher's wait reaped the child, so try_wait now has the end to report.
    ASSERT_TRUE(child->try_wait());
}

TEST(StartProcess, DroppedHandleLeavesNoZombie) {
    pid_t pid = 0;
    {
        // The 0.2s sleep is still running when the handle goes out of scope.
        auto child = start_process(sh("sleep 0.2"), StreamTarget::null(), StreamTarget::null());
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
    }
    // The entry disappearing shows the child was reaped even though the handle was gone before it
    // ended.
    EXPECT_TRUE(process_gone(pid, 5s));
}

}  // namespace
}  // namespace vantrel
