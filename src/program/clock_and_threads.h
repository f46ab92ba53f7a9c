// Time, waiting and background threads as the supervised parts of the program use them (the
// watches of the database and the sidecar, the local tier's lifecycle): one seam, so that a test
// puts one fake clock in its place (testing/fake_clock.h) and runs minutes of restarts, backoffs
// and grace periods in an instant. The real one is real_clock_and_threads(): the monotonic
// clock, real sleeps, start_background_thread. Each kind of wait has its own operation because
// a test treats them differently: it skips a backoff and a grace period but may let a short
// pause between two polls pass for real, so that the processes polled for move on.
//
// Every operation may be called on any thread and blocks only as long as it says.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/process.h"
#include "program/waitable_flag.h"

namespace vantrel {

class ClockAndThreads {
public:
    virtual ~ClockAndThreads() = default;

    virtual std::chrono::steady_clock::time_point now();
    // A pause between two polls.
    virtual void sleep_for(std::chrono::milliseconds delay);
    // A pause between two polls that ends early when `stop` is set; whether it is set.
    virtual bool sleep_unless_set(std::chrono::milliseconds delay, WaitableFlag& stop);
    // The delay before a restart, ended early by `stop`.
    virtual void back_off(std::chrono::milliseconds delay, WaitableFlag& stop);
    // A bounded wait for something to end (a watch after its stop request): until `ended` is
    // set, at most `limit`; whether it is set.
    virtual bool wait_until_set(WaitableFlag& ended, std::chrono::milliseconds limit);
    // Waits, without a limit, until the child exits.
    virtual ProcessExit wait_child(ChildProcess& child);
    // start_background_thread (program/background_thread.h).
    virtual std::expected<void, std::string> start_thread(const std::string& name, std::function<void()> work);
};

ClockAndThreads& real_clock_and_threads();

}  // namespace vantrel
