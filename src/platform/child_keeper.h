// The children that must not outlive the program even when it ends without its exit step (killed
// outright, a crash): git and the other children of run_process, with what they started. The
// exit step ends them itself (end_waited_children in process.h); this is for when it cannot.
//
// POSIX: a small process of the program's own, the keeper ("qv-child-keeper" in the process
// list), forked at start with nothing open but its end of a socket pair. The program tells it the
// process group of each child as it starts and ends (each child of run_process leads a session
// and group of its own, and what it starts stays in that group unless it leaves it). When the
// program's end of the socket closes, however it ended, the keeper asks each group still running
// to end (SIGTERM, so that git removes its lock files), kills what is left of them a moment later
// and exits itself. It leaves the program's session, so a Ctrl-C in the terminal does not reach
// it, and holds every signal it can. Not reached: processes that left their child's group (a
// daemon that made a session of its own), and a child started in the instant before it was
// told (the program killed between the two).
//
// Windows: a job object that ends its processes when its last handle, the program's, closes;
// each child is put in before its first instruction runs, and what it starts belongs to the job
// with it.
//
// Threads: start_child_keeper once, early in main; keep_child and release_child from any thread
// (the registry of waited children calls them under its lock, so the keeper hears them in
// order). Without a keeper they do nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vantrel {

std::expected<void, std::string> start_child_keeper();

// The child ends with the program from now on. Windows: the child must not run yet (started
// suspended), so that nothing it starts escapes the job.
void keep_child(std::uint32_t pid);

// The child has ended (and is not reaped yet): its group is no longer the keeper's to end.
void release_child(std::uint32_t pid);

}  // namespace vantrel
