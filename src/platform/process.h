// Child processes: an argument vector started directly (no shell in between), with a working
// folder, environment changes and chosen standard streams. run_process waits for the child and
// captures its output; spawn_detached starts a child in a session of its own that outlives us
// and is reaped in the background so that no zombie stays. Safe to call from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

struct ProcessSpec {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
    std::vector<std::string> env_unset;
};

struct ProcessResult {
    int exit_code = -1;           // -1 when ended by a signal
    std::optional<int> signal;    // the signal that ended it
    bool timed_out = false;       // killed after the time limit
    std::string out;
    std::string err;
};

// Runs to completion with stdin empty (/dev/null) and stdout/stderr captured. The child leads a
// session of its own (no controlling terminal to prompt on); the run ends when the child ends,
// with what it wrote until then, even if a descendant still holds its streams. With a time limit
// the child and its process group are killed when the limit passes (timed_out, signal SIGKILL).
// The program is looked up on the child's PATH (after env_set/env_unset); the error is the start
// failure text, e.g. "No such file or directory (os error 2)" for a missing program or folder.
std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec,
                                                      std::optional<std::chrono::milliseconds> time_limit);

// Starts the child detached (own session, stdin/stdout/stderr on /dev/null) and returns its pid.
std::expected<int, std::string> spawn_detached(const ProcessSpec& spec);

}  // namespace vantrel
