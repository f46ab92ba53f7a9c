// A cap on how many requests of one kind are worked on at once. A request over the cap is turned
// away at once rather than queued: the work runs on the server's pool for blocking work, and
// queued requests would hold its threads from every other route. Thread-safe (one atomic).
#pragma once

#include <atomic>
#include <optional>

namespace vantrel {

class InFlightLimit {
public:
    explicit InFlightLimit(unsigned most) : most_(most) {}
    InFlightLimit(const InFlightLimit&) = delete;
    InFlightLimit& operator=(const InFlightLimit&) = delete;

    // One request's place under the cap, given back when it ends. Must not outlive its limit.
    class Slot {
    public:
        explicit Slot(InFlightLimit& limit) : limit_(&limit) {}
        Slot(Slot&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            if (limit_) limit_->in_flight_.fetch_sub(1, std::memory_order_release);
        }

    private:
        InFlightLimit* limit_;
    };

    // A place, or none when `most` requests hold one already.
    std::optional<Slot> try_enter() {
        unsigned now = in_flight_.load(std::memory_order_relaxed);
        do {
            if (now >= most_) return std::nullopt;
        } while (!in_flight_.compare_exchange_weak(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return std::optional<Slot>(std::in_place, *this);
    }

private:
    const unsigned most_;
    std::atomic<unsigned> in_flight_{0};
};

}  // namespace vantrel
