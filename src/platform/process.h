// Child processes: an argument vector started directly (no shell in between), with a working
// folder, environment changes and chosen standard streams. run_process waits for the child and
// captures its output; spawn_detached starts a child in a session of its own that outlives us
// and is reaped in the background so that no zombie stays; start_process gives a handle to a
// child that we watch, wait for and stop. Safe to call from any thread.
//
// A program named without a path is looked for in the absolute entries of the child's PATH
// alone, and the child gets PATH without its relative entries (an empty one, ".", "bin"): those
// name folders beside its working folder, which may be a granted one that callers can write to,
// so neither we nor the child, nor what it starts, ever take a program from there. A PATH with
// no absolute entry counts as none. Windows also sets NoDefaultCurrentDirectoryInExePath for the
// child, which keeps cmd.exe and the system's own lookup out of the working folder.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

// The signal number that ends a process at once (SIGKILL); on Windows kill() terminates the
// child for any number.
inline constexpr int KILL_SIGNAL = 9;

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
    std::optional<std::filesystem::path> cwd;
    // The working folder as a folder held open, in place of cwd: the child starts in that very
    // folder, whatever its path leads to by then (POSIX: the child changes to it through the
    // descriptor, and a relative program is found there). Windows starts a process in a folder
    // named by path only: the folder's present path, read from its handle just before the start,
    // is given. It must stay open until the start returns.
    const OpenFolder* working_folder = nullptr;
    std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
    std::vector<std::string> env_unset;
    // Every inherited variable whose name begins with one of these is left out (on Windows the
    // comparison ignores case, as the system does); env_set still adds its own.
    std::vector<std::string> env_unset_prefixes;
    // Windows: the child gets a console window of its own (an agent program the user watches);
    // otherwise none is shown. POSIX has no such distinction.
    bool own_console = false;
};

struct ProcessResult {
    int exit_code = -1;           // -1 when ended by a signal
    std::optional<int> signal;    // the signal that ended it
    bool timed_out = false;       // killed after the time limit
    bool stopped = false;         // asked to end because the caller no longer wanted it
    std::string out;
    std::string err;
};

// Runs to completion with stdin empty (/dev/null) and stdout/stderr captured. The child leads a
// session of its own (no controlling terminal to prompt on); the run ends when the child ends,
// with what it wrote until then, even if a descendant still holds its streams. With a time limit
// the child and its process group are killed when the limit passes (timed_out, signal SIGKILL).
// With `stop_requested`, asked every RUN_STOP_LOOK while the child runs: once it answers true,
// the child is asked to end as an interrupted command-line run is (stopped; SIGTERM to its
// process group, so that a tool such as initdb removes what it made), and killed when it has not
// ended RUN_STOP_GRACE later. Windows has no such request for a child without a console: there
// the child runs to its end, and `stopped` only tells that a stop was asked for meanwhile.
// The program is looked up on the child's PATH (after the environment changes); the error is the start
// failure text, e.g. "No such file or directory (os error 2)" for a missing program or folder,
// or PROGRAM_ENDING once end_waited_children has run. While it runs, the child is listed among
// the waited children (platform/waited_children.h) and kept by the keeper (child_keeper.h).
inline constexpr std::chrono::milliseconds RUN_STOP_LOOK{100};
inline constexpr std::chrono::seconds RUN_STOP_GRACE{2};
std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec,
                                                      std::optional<std::chrono::milliseconds> time_limit,
                                                      const std::function<bool()>& stop_requested = {});

// For the exit step: ends every child that run_process is waiting for, each with every process
// it started, and lets no new one start. POSIX: SIGTERM to each child's tree (frozen meanwhile,
// as kill_process_tree does) and process group, so that git removes its lock files as on a
// Ctrl-C, then SIGKILL to what of them is still there after `grace`, and up to `grace` more for
// their runs to see them end. Windows, where a child without a console cannot be asked to end:
// each is terminated with its tree at once. Returns the file names of their programs ("git"),
// empty when none ran. Any thread; its run_process calls return with the children's ends.
std::vector<std::string> end_waited_children(std::chrono::milliseconds grace);

// Starts the child detached (own session, stdin/stdout/stderr on /dev/null) and returns its pid.
std::expected<int, std::string> spawn_detached(const ProcessSpec& spec);

// Where a supervised child's standard output or error goes.
struct StreamTarget {
    enum class Kind { Null, Inherit, AppendFile, OpenFile };
    Kind kind = Kind::Null;
    std::filesystem::path file;     // AppendFile: created when missing, written at its end
    std::FILE* stream = nullptr;    // OpenFile: a file the caller opened and keeps open until the start returns

    static StreamTarget null() { return {}; }
    static StreamTarget inherit() { return {Kind::Inherit, {}}; }
    static StreamTarget append_to(std::filesystem::path path) { return {Kind::AppendFile, std::move(path)}; }
    static StreamTarget open_file(std::FILE* stream) { return {Kind::OpenFile, {}, stream}; }
};

struct ProcessExit {
    int exit_code = -1;         // -1 when ended by a signal, or when the end could not be learnt
    std::optional<int> signal;  // the signal that ended it
};

// A child that we watch (a server we start and restart, for instance): stdin empty, its own
// session and process group, its output where the caller chose. wait() may block one thread
// while another calls try_wait() or kill(); a signal never reaches a recycled pid because the
// child is reaped under the same lock that kill() takes. A handle dropped before the child ended
// leaves it running and reaps it in the background.
class ChildProcess {
public:
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const;
    ProcessExit wait();                     // blocks until the child ends; the same answer afterwards
    std::optional<ProcessExit> try_wait();  // the end when it has come, without blocking
    // Sends the signal to the child's whole process group; false once the child was reaped.
    bool kill(int signal_number);
    // Kills the child with every process it started, those that left its process group too
    // (kill_process_tree), while the child is not reaped, so its pid cannot have been reused;
    // false once the child was reaped.
    bool kill_tree();

    struct State;
    explicit ChildProcess(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

std::expected<ChildProcess, std::string> start_process(const ProcessSpec& spec, StreamTarget out,
                                                       StreamTarget err);

// What ChildProcess::kill_tree does, in the words of a line that follows it ("… is STILL RUNNING
// after {}"): on POSIX "SIGKILL to its process group and every process it started", on Windows
// "taskkill /T /F", whose work it does.
std::string_view kill_tree_manner();

}  // namespace vantrel
