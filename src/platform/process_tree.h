// Other processes by their id: whether one still runs, and stopping one with every process it
// started. Used for servers that outlive the handle we started them with (an adopted database,
// a stop after the grace period). Stateless; safe on any thread.
#pragma once

#include <cstdint>

namespace vantrel {

// False when no process has this id or it has ended and waits only to be reaped (a zombie).
// True when the process table cannot be read: a process we cannot rule out counts as running.
bool process_running(std::uint32_t pid);

// Kills the process and all its descendants at once (SIGKILL). The tree is found by parent ids
// and frozen before the kill, so children that the process starts meanwhile, and children that
// left its process group or session, go too. Failures are not reported.
void kill_process_tree(std::uint32_t pid);

}  // namespace vantrel
