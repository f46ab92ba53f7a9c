// The system's clocks, and waiting. Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel {

// The monotonic clock, for time limits and ages.
std::chrono::steady_clock::time_point monotonic_now();

// The wall clock.
std::chrono::system_clock::time_point wall_clock_now();

// Whole seconds since the Unix epoch by the wall clock; 0 before it.
std::uint64_t unix_seconds_now();

// Blocks the calling thread for the duration.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace vantrel
