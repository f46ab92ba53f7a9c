#include "program/waitable_flag.h"

#include "platform/clock.h"

namespace vantrel {

void WaitableFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void WaitableFlag::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool WaitableFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool WaitableFlag::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A deadline on the monotonic clock, so that a wall-clock step neither ends nor stretches it.
    changed_.wait_until(lock, monotonic_now() + limit, [this] { return set_; });
    return set_;
}

void WaitableFlag::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
}

}  // namespace vantrel
