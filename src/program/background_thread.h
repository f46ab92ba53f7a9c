// The one way the program starts a thread of its own that runs beside everything else: named, so
// that the system's thread lists and crash dumps tell which it is, and never silent about a
// fault. An exception that leaves the work is logged as the panic hook logs one ("PANIC: " and
// its panic text, log/panic.h) and ends that thread only: the window, the bridge and the
// children go on. Whatever the work must do at its end (mark a watch ended, count a thread out)
// it does in a destructor, so that it happens on that path too.
//
// Threads whose caller waits for them (joined threads, the server's workers) and the threads that
// platform/ starts for its own receivers are not background threads in this sense.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vantrel {

// Starts `work` on a new detached thread with the default stack size and the given name (cut to
// the system's limit, 15 bytes on Linux). The error is the reason the thread could not be
// created; the work has not run then.
std::expected<void, std::string> start_background_thread(const std::string& name, std::function<void()> work);

// Runs `work` on the calling thread as a background thread runs it: an exception that leaves it
// is logged and not passed on. Whether the work returned normally.
bool run_as_background_work(const std::function<void()>& work);

}  // namespace vantrel
