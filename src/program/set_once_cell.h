// A process-wide cell that is set at most once and read without waiting: the first value stays,
// later attempts to set it are dropped. Safe on any thread.
#pragma once

#include <atomic>
#include <memory>

namespace vantrel {

template <class T>
class SetOnceCell {
public:
    // Returns whether this call set the cell.
    bool set(std::shared_ptr<T> value) {
        std::shared_ptr<T> empty;
        return cell_.compare_exchange_strong(empty, std::move(value));
    }

    // The value, or null while the cell is empty.
    std::shared_ptr<T> get() const { return cell_.load(); }

private:
    std::atomic<std::shared_ptr<T>> cell_;
};

}  // namespace vantrel
