// A flag that one thread sets and others look at or wait for: a stop request (the exit step's,
// a watch's), or the sign that a watch has ended. Safe on any thread; the waits take the real
// clock (a test that must not wait goes through clock_and_threads.h instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vantrel {

class WaitableFlag {
public:
    // Sets the flag and wakes every thread that waits for it.
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set, at most `limit`; whether it is set.
    bool wait_for(std::chrono::milliseconds limit);
    // Waits as long as it takes.
    void wait();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace vantrel
