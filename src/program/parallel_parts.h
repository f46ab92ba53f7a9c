// Work split into parts that run at once, for work on a large file that one processor would make
// a client wait for: the calling thread runs the first part and a thread of its own each other
// one, and the call returns once every part has ended. The threads end with their parts (nothing
// is kept between calls), so a caller splits only work that takes far longer than starting a
// thread, which takes tens of microseconds.
#pragma once

#include <cstddef>
#include <functional>

namespace vantrel {

// Runs part(0) … part(count - 1), each once, at once as far as threads can be had: a part whose
// thread cannot be started runs on the calling thread after the first. An exception that leaves
// a part is passed on once every part has ended (that of the lowest part, when several fail).
void run_parts(std::size_t count, const std::function<void(std::size_t)>& part);

}  // namespace vantrel
