/*
 * Counts reply memory against one capacity under a mutex: take() waits on a condition variable
 * until the bytes in use leave room, and each Share returns its bytes through give_back, which
 * wakes every waiting take.
 */
#include "http/reply_budget.h"

#include <algorithm>
#include <utility>

namespace vantrel {

ReplyBudget::Share& ReplyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        if (budget_) budget_->give_back(bytes_);
        // Emptied so that the moved-from share gives nothing back when it ends.
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

ReplyBudget::Share::~Share() {
    if (budget_) budget_->give_back(bytes_);
}

void ReplyBudget::Share::shrink_to(std::uint64_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

std::optional<ReplyBudget::Share> ReplyBudget::take(std::uint64_t bytes, std::chrono::milliseconds patience,
                                                    std::uint64_t keep_free) {
    // A keep_free past the capacity gives a limit of 0 rather than a wrapped value; capacity 100
    // with keep_free 10 leaves 90.
    const std::uint64_t limit = capacity_ - std::min(capacity_, keep_free);
    if (bytes > limit) return std::nullopt;  // no ending share makes room for it
    std::unique_lock lock(mutex_);
    // Subtracts rather than adds so that nothing overflows; bytes <= limit was checked above, so
    // limit - bytes cannot wrap.
    const auto room = [&] { return in_use_ <= limit - bytes; };
    if (!given_back_.wait_for(lock, patience, room)) return std::nullopt;
    in_use_ += bytes;
    return Share(*this, bytes);
}

std::uint64_t ReplyBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void ReplyBudget::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        in_use_ -= bytes;
    }
    given_back_.notify_all();
}

}  // namespace vantrel
