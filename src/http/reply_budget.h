// The memory that replies under way hold, counted against one budget. A reply streamed to a
// client that reads slowly, or not at all, keeps its buffers (and what its body's source holds,
// a file read whole) until it is written or its connection is dropped for want of progress
// (HttpLimits::write_progress); a thousand such clients would hold gigabytes. A handler takes its
// reply's share before it allocates what the share counts, and the share is given back when the
// reply (its body's source) ends. Past the budget a new reply waits a little for room, else it is
// refused with REPLY_BUDGET_REFUSAL.
//
// Threads: any. A share may end on another thread than the one that took it; the budget must
// outlive its shares.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace vantrel {

// The budget a server gives its replies unless told otherwise (HttpLimits::reply_budget).
inline constexpr std::uint64_t DEFAULT_REPLY_BUDGET = 128ull << 20;

// The reply (503) to a request whose reply would take the replies under way past their budget.
inline constexpr std::string_view REPLY_BUDGET_REFUSAL = "the server is busy: too many replies in flight";

class ReplyBudget {
public:
    explicit ReplyBudget(std::uint64_t bytes) : capacity_(bytes) {}
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Bytes of the budget held by one reply, given back when it ends.
    class Share {
    public:
        Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

        std::uint64_t bytes() const { return bytes_; }
        // Gives back what the reply no longer needs, keeping `bytes` (no more than it holds).
        void shrink_to(std::uint64_t bytes);

    private:
        friend class ReplyBudget;
        // Only take() makes one, for bytes that it counted in.
        Share(ReplyBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}

        ReplyBudget* budget_;
        std::uint64_t bytes_;
    };

    // A share of `bytes`, once the shares under way leave room for it and for `keep_free` bytes
    // more; waits up to `patience` for shares to end, and gives none after that.
    std::optional<Share> take(std::uint64_t bytes, std::chrono::milliseconds patience, std::uint64_t keep_free = 0);

    std::uint64_t in_use() const;

private:
    void give_back(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable given_back_;
    std::uint64_t in_use_ = 0;  // under mutex_
};

}  // namespace vantrel
