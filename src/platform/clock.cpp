/*
 * Thin wrappers over the standard steady and system clocks and the standard sleep, kept behind one
 * interface.
 */
#include "platform/clock.h"

#include <thread>

namespace vantrel {

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point wall_clock_now() { return std::chrono::system_clock::now(); }

std::uint64_t unix_seconds_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(wall_clock_now().time_since_epoch()).count();
    // A wall clock set before 1970 gives a negative count, which is clamped to 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vantrel
