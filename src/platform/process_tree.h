// Other processes by their id: whether one still runs, stopping one with every process it
// started, and finding what a server left running. Used for servers that outlive the handle we
// started them with (an adopted database, a stop after the grace period, the helpers of a server
// that died). Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantrel {

// False when no process has this id or it has ended and waits only to be reaped (a zombie).
// True when the process table cannot be read: a process we cannot rule out counts as running.
bool process_running(std::uint32_t pid);

// Kills the process and all its descendants at once (SIGKILL). The tree is found by parent ids
// and frozen before the kill, so children that the process starts meanwhile, and children that
// left its process group or session, go too. Failures are not reported.
void kill_process_tree(std::uint32_t pid);

// Sends the signal to the process and all its descendants, found and frozen as kill_process_tree
// finds them, and lets them go on (SIGCONT) to act on it: a request to end (SIGTERM) reaches the
// whole tree at once, also the children that left its process group. On Windows, which has no
// such requests, the tree is terminated whatever the number. Failures are not reported.
void signal_process_tree(std::uint32_t pid, int signal_number);

// The running processes of a server started from `program` that works in `folder`, its helper
// processes included, also after the server itself is gone: a server such as PostgreSQL changes
// into its data folder, and every process it starts keeps that folder and its program's name,
// while each leaves its session and, once orphaned, its parent. On POSIX: the processes whose
// command name is the program's file name and whose working folder is `folder`. On Windows,
// where another process's working folder is not at hand: those whose image is `program` (a
// program installed with this one serves only this one's folder). Processes of other users and
// ended ones are left out; an unreadable process table gives none.
std::vector<std::uint32_t> server_processes(const std::filesystem::path& program, const std::filesystem::path& folder);

}  // namespace vantrel
