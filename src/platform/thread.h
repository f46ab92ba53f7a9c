// Threads with a chosen stack size, for work that needs more stack than the default, and named
// detached threads for long-lived work of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vantrel {

// Runs `work` on a new thread with the given stack size and waits for it. Result: whether the
// work returned normally (false when it ended with an exception), or the error text when the
// thread could not be created.
std::expected<bool, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

// Starts `work` on a new detached thread with the default stack size, which carries the name
// from before the work's first step. The system shows the name (cut to its 15-byte limit on
// Linux) in its thread lists. The error is the reason the thread
// could not be created. An exception that leaves `work` ends the process. The rest of the
// program starts its threads through program/background_thread.h, which logs such a fault and
// ends only that thread; this is its system part, and the way for platform's own receivers and
// for the local backend program, which keeps its own log.
std::expected<void, std::string> start_named_thread(const std::string& name, std::function<void()> work);

}  // namespace vantrel
