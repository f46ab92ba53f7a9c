// A cap on how many requests of one kind are worked on at once. A request over the cap waits for
// a place on its connection's event loop, without blocking it, for a bounded time, and is turned
// away only when none came: waiting on the server's pool for blocking work would hold its threads
// from every other route. Places go to the waiting requests in the order they came.
// Thread-safe: one lock guards the count and the queue, held for no I/O.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel {

class InFlightLimit {
public:
    explicit InFlightLimit(unsigned most) : most_(most) {}
    InFlightLimit(const InFlightLimit&) = delete;
    InFlightLimit& operator=(const InFlightLimit&) = delete;

    // One request's place under the cap, given back (to the first request waiting, if any) when
    // it ends. Must not outlive its limit.
    class Slot {
    public:
        explicit Slot(InFlightLimit& limit) : limit_(&limit) {}
        Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                if (limit_) limit_->release();
                limit_ = std::exchange(other.limit_, nullptr);
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            if (limit_) limit_->release();
        }

    private:
        InFlightLimit* limit_;
    };

    // A place, or none when `most` requests hold one already.
    std::optional<Slot> try_enter() {
        std::lock_guard guard(lock_);
        if (in_flight_ >= most_) return std::nullopt;
        ++in_flight_;
        return std::optional<Slot>(std::in_place, *this);
    }

    // A place, at once or as soon as one is given back within `patience`; none when the wait ran
    // out first. Awaited on the caller's executor, which the wait never blocks.
    boost::asio::awaitable<std::optional<Slot>> enter_within(std::chrono::steady_clock::duration patience) {
        auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
        waiter->timer.expires_after(patience);
        {
            std::lock_guard guard(lock_);
            if (in_flight_ < most_) {
                ++in_flight_;
                co_return std::optional<Slot>(std::in_place, *this);
            }
            waiters_.push_back(waiter);
        }
        // Should the wait itself end unfinished (the server stopping), the place is not kept.
        Withdrawal withdrawal{*this, waiter};
        // Ends at the deadline, or earlier when release() hands the place over and cancels it.
        (void)co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!withdrawal.settle()) co_return std::nullopt;
        co_return std::optional<Slot>(std::in_place, *this);
    }

private:
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor) : timer(executor) {}
        boost::asio::steady_timer timer;
        bool granted = false;  // under lock_: release() handed a place to it
        bool settled = false;  // under lock_: it has taken the place or left the queue
    };

    // Settles a waiter once: the place it was handed, or its leaving the queue. When the wait
    // ends without settling, a place handed over meanwhile goes on to the next waiter.
    struct Withdrawal {
        InFlightLimit& limit;
        std::shared_ptr<Waiter> waiter;

        // Whether the waiter holds a place now.
        bool settle() {
            std::lock_guard guard(limit.lock_);
            waiter->settled = true;
            if (waiter->granted) return true;
            std::erase(limit.waiters_, waiter);
            return false;
        }

        ~Withdrawal() {
            bool give_back = false;
            {
                std::lock_guard guard(limit.lock_);
                if (waiter->settled) return;
                waiter->settled = true;
                if (waiter->granted) give_back = true;
                else std::erase(limit.waiters_, waiter);
            }
            if (give_back) limit.release();
        }
    };

    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard guard(lock_);
            if (waiters_.empty()) {
                --in_flight_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
            next->granted = true;
        }
        // The timer belongs to the waiter's executor: it is cancelled there, not from this thread.
        boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }

    const unsigned most_;
    std::mutex lock_;
    unsigned in_flight_ = 0;                        // under lock_
    std::deque<std::shared_ptr<Waiter>> waiters_;  // under lock_, first come first
};

}  // namespace vantrel
