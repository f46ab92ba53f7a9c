/*
 * Gives ClockAndThreads its real behavior. The clock and sleeps forward to the platform clock, the
 * waits to WaitableFlag and to the child's own wait, and thread starts to start_background_thread.
 * real_clock_and_threads hands out one shared instance.
 */
#include "program/clock_and_threads.h"

#include "platform/clock.h"
#include "program/background_thread.h"

namespace vantrel {

std::chrono::steady_clock::time_point ClockAndThreads::now() { return monotonic_now(); }

void ClockAndThreads::sleep_for(std::chrono::milliseconds delay) { vantrel::sleep_for(delay); }

bool ClockAndThreads::sleep_unless_set(std::chrono::milliseconds delay, WaitableFlag& stop) {
    return stop.wait_for(delay);
}

// The wait's result is dropped: the backoff ends either way, early when stop is set.
void ClockAndThreads::back_off(std::chrono::milliseconds delay, WaitableFlag& stop) { (void)stop.wait_for(delay); }

bool ClockAndThreads::wait_until_set(WaitableFlag& ended, std::chrono::milliseconds limit) {
    return ended.wait_for(limit);
}

ProcessExit ClockAndThreads::wait_child(ChildProcess& child) { return child.wait(); }

std::expected<void, std::string> ClockAndThreads::start_thread(const std::string& name, std::function<void()> work) {
    return start_background_thread(name, std::move(work));
}

ClockAndThreads& real_clock_and_threads() {
    // A function-local static, built once on first use even when several threads call at the same
    // time.
    static ClockAndThreads clock;
    return clock;
}

}  // namespace vantrel
