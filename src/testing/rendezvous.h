// Tests only: a meeting point for threads. Each that arrives waits until `parties` have, then
// that group goes on together, and the next group can meet at it again.
//
// Tests use this in place of std::barrier (and std::latch, std::counting_semaphore and
// std::atomic::wait, which share its waiting): the standard library of the Windows build has no
// futex to wait on, and its stand-in, a condition variable behind a counter, reads the counter
// outside the mutex and notifies without holding it. A wake-up that falls between the two is
// lost and the waiter sleeps for good, which hung tests there in about a third of their runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantrel::testing {

class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}

    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        const std::uint64_t group = group_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++group_;
            all_arrived_.notify_all();
            return;
        }
        all_arrived_.wait(lock, [&] { return group_ != group; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_arrived_;
    const int parties_;
    int arrived_ = 0;          // of the group now gathering
    std::uint64_t group_ = 0;  // groups that have gone on
};

}  // namespace vantrel::testing
