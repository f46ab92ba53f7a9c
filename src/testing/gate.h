// Tests only: holds the threads that enter it until the test opens it; the test can wait until
// one entered. For a step of a seam that the test lets go on only once it has acted (the exit
// step begun, a save made) while a thread is inside it. Safe on any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vantrel::testing {

class Gate {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_entered(int count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

}  // namespace vantrel::testing
