// Threads with a chosen stack size, for work that needs more stack than the default.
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

}  // namespace vantrel
