// Tests only: the clock-and-thread seam (program/clock_and_threads.h) with a clock that runs
// ahead of the real one, so that minutes of backoffs, grace periods and child run times pass in
// an instant. Backoffs and graces are recorded and added to the clock instead of being waited
// for; each waited-for child is taken to have run its scripted length; short pauses between
// polls are real, or (real_sleeps = false) only move the clock. A frozen clock moves only when
// it is moved, so that the durations a flow logs do not depend on the machine's speed. Threads
// are real, run as background threads run (a fault is logged, not passed on), and joined when
// the fake goes. Safe on any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program/background_thread.h"
#include "program/clock_and_threads.h"

namespace vantrel::testing {

class FakeClockAndThreads : public ClockAndThreads {
public:
    using Clock = std::chrono::steady_clock;

    // Whether short pauses are real (and end early at a stop) or only move the clock (with a
    // real millisecond's pause, so that the processes polled for move on).
    bool real_sleeps = true;
    // Whether now() leaves out the real time that passes.
    bool frozen = false;
    // Whether the grace period of a wait for an end passes at once (as if nothing ended in time).
    bool grace_passes = false;
    // Whether threads start; when not, start_thread fails as the system does.
    bool threads_start = true;
    // Called at each backoff with its 1-based number and the stop that ends it; may block (until
    // the stop) or request the stop itself.
    std::function<void(int, WaitableFlag&)> on_backoff;
    // Called with the name of each thread before it starts.
    std::function<void(const std::string&)> on_thread;

    ~FakeClockAndThreads() override { join_threads(); }

    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return (frozen ? start_ : Clock::now()) + ahead_;
    }

    void sleep_for(std::chrono::milliseconds delay) override { pause(delay, nullptr); }

    bool sleep_unless_set(std::chrono::milliseconds delay, WaitableFlag& stop) override {
        pause(delay, &stop);
        return stop.is_set();
    }

    void back_off(std::chrono::milliseconds delay, WaitableFlag& stop) override {
        int number;
        {
            std::lock_guard lock(mutex_);
            backoffs_.push_back(delay);
            number = static_cast<int>(backoffs_.size());
        }
        if (on_backoff) on_backoff(number, stop);
        advance(delay);
    }

    bool wait_until_set(WaitableFlag& ended, std::chrono::milliseconds limit) override {
        {
            std::lock_guard lock(mutex_);
            graces_.push_back(limit);
        }
        if (!grace_passes) return ended.wait_for(limit);
        advance(limit);
        return false;
    }

    ProcessExit wait_child(ChildProcess& child) override {
        auto exit = child.wait();
        std::chrono::seconds ran{0};
        {
            std::lock_guard lock(mutex_);
            if (!run_lengths_.empty()) {
                ran = run_lengths_.front();
                run_lengths_.pop_front();
            }
        }
        advance(ran);
        return exit;
    }

    std::expected<void, std::string> start_thread(const std::string& name, std::function<void()> work) override {
        if (!threads_start) return std::unexpected(std::string("Resource temporarily unavailable"));
        if (on_thread) on_thread(name);
        std::lock_guard lock(mutex_);
        threads_.emplace_back([work = std::move(work)] { (void)run_as_background_work(work); });
        return {};
    }

    // How long each coming child is taken to have run (0 s once the list is used up).
    void script_run_lengths(std::vector<std::chrono::seconds> lengths) {
        std::lock_guard lock(mutex_);
        run_lengths_.assign(lengths.begin(), lengths.end());
    }

    void advance(Clock::duration by) {
        std::lock_guard lock(mutex_);
        ahead_ += by;
    }

    void join_threads() {
        for (;;) {
            std::thread next;
            {
                std::lock_guard lock(mutex_);
                if (threads_.empty()) return;
                next = std::move(threads_.front());
                threads_.erase(threads_.begin());
            }
            next.join();
        }
    }

    std::vector<std::chrono::milliseconds> backoffs() const {
        std::lock_guard lock(mutex_);
        return backoffs_;
    }
    std::vector<std::chrono::milliseconds> graces() const {
        std::lock_guard lock(mutex_);
        return graces_;
    }
    // The pauses that only moved the clock.
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    void pause(std::chrono::milliseconds delay, WaitableFlag* stop) {
        if (real_sleeps) {
            if (stop) (void)stop->wait_for(delay);
            else std::this_thread::sleep_for(delay);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ahead_ += delay;
            ++sleeps_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    mutable std::mutex mutex_;
    const Clock::time_point start_ = Clock::now();
    Clock::duration ahead_{};
    std::vector<std::chrono::milliseconds> backoffs_;
    std::vector<std::chrono::milliseconds> graces_;
    std::deque<std::chrono::seconds> run_lengths_;
    std::vector<std::thread> threads_;
    int sleeps_ = 0;
};

}  // namespace vantrel::testing
