// The supervision of a child process that the program started and keeps running, written once
// for the database server and the sidecar: a watch thread waits for the child's run to end,
// ends when a stop is requested, starts the count again after a run of 60 s or more, waits
// 2^min(n, 4) s before restart attempt n, gives up after five restarts in a row, and counts a
// start that fails as an attempt of its own. What differs between the children is theirs, as the
// hooks of SupervisedChild: how a child starts, when its run has ended (the database's counts
// a server that never became ready as a failed start), which end is not counted at all, what
// is waited for before a start, and every log line, record and event.
//
// The supervisor also keeps what the status shows of its children: the restart count, the
// gave-up flag, the last exit and the give-up reason ({"restarts", "gaveUp", "lastExit",
// "reason"}).
//
// Threads and locks: each watch runs on a thread of its own (start_background_thread, through
// the clock-and-thread seam) and calls the hooks there with no lock of the supervisor held. The
// count and the flag are atomics; the last exit and the reason each have a lock of their own,
// held only to copy or replace the value. A watch is marked ended, and counted out of the
// threads that the destructor waits for, on every path out of its loop, a fault's included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "program/clock_and_threads.h"
#include "program/waitable_flag.h"

namespace vantrel {

inline constexpr std::uint32_t RESTART_LIMIT = 5;
// A run at least this long starts the count of restarts again.
inline constexpr std::chrono::seconds LONG_RUN{60};

// The delay before restart attempt `attempt` (1-based): 2^min(attempt, 4) seconds.
std::chrono::seconds restart_backoff(std::uint32_t attempt);

// What the rest of the program shares with one watch: its stop request (which a component may
// share between its watches), the sign that it has ended, and the pid of the child that it
// waits on now. Safe on any thread.
class Watch {
public:
    Watch(std::shared_ptr<WaitableFlag> stop, std::uint32_t pid) : stop_(std::move(stop)), pid_(pid) {}

    WaitableFlag& stop() { return *stop_; }
    bool stop_requested() const { return stop_->is_set(); }
    WaitableFlag& ended() { return ended_; }
    std::uint32_t pid() const { return pid_.load(); }

private:
    friend class Supervisor;

    std::shared_ptr<WaitableFlag> stop_;
    WaitableFlag ended_;
    std::atomic<std::uint32_t> pid_;
};

// How one run of a child ended.
struct RunEnd {
    std::string text;          // the exit text, or why the start counts as failed
    bool never_ready = false;  // it did not become ready within its bound and was stopped
};

// A child's own part of its supervision: one object per watch, called on the watch thread only.
class SupervisedChild {
public:
    virtual ~SupervisedChild() = default;

    // Waits until the run of the child ends (a stop request may end a wait for readiness, but the
    // child's exit is always waited for).
    virtual RunEnd await_end(ChildProcess& child, Watch& watch) = 0;
    // Whether the end counts as a failed run. One that does not (the hook says why) is started
    // again after retry_pause, without a backoff and without being counted.
    virtual bool counts(const RunEnd&) { return true; }
    virtual std::chrono::milliseconds retry_pause() { return std::chrono::seconds(1); }
    virtual std::chrono::milliseconds backoff(std::uint32_t attempt) { return restart_backoff(attempt); }
    // After the delay, before each start while no stop is requested; may wait (ending at a stop).
    virtual void before_start(Watch&) {}
    virtual std::expected<ChildProcess, std::string> start() = 0;
    // Makes the new child the running one, unless a stop came while it started: then it stops
    // the child and says false.
    virtual bool take_over(const std::shared_ptr<ChildProcess>& child, Watch& watch) = 0;

    // What each step says (logs, records, raises). `ran`: whole seconds of the run; `attempt`:
    // the restart attempt, 1 to RESTART_LIMIT.
    virtual void exited_on_request() = 0;
    virtual void counted(const RunEnd& end, long long ran, std::uint32_t attempt) = 0;
    virtual void give_up_after(const RunEnd& end, long long ran) = 0;
    virtual void start_failed(const std::string& error) = 0;
    virtual void restart_attempt(std::uint32_t attempt) = 0;
    virtual void give_up_without_child() = 0;
    // `announce`: this start follows a counted failure (not only a retry of an uncounted one).
    virtual void restarted(const ChildProcess& child, bool announce) = 0;
    // The watch ends, on every path; must not throw.
    virtual void watch_ended(Watch&) noexcept {}
};

class Supervisor {
public:
    explicit Supervisor(ClockAndThreads& clock) : clock_(clock) {}
    // Waits for the watch threads that still run.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    ClockAndThreads& clock() { return clock_; }

    // Starts the thread `thread_name` with the watch loop over `child`, its count of restarts in
    // a row beginning at `count_from`. The error is why the thread could not start; the child is
    // then the caller's to stop.
    std::expected<void, std::string> start_watch(const std::string& thread_name, std::shared_ptr<Watch> watch,
                                                 std::shared_ptr<ChildProcess> child,
                                                 std::shared_ptr<SupervisedChild> supervised,
                                                 std::uint32_t count_from);

    std::uint32_t restarts() const { return restarts_.load(); }
    bool gave_up() const { return gave_up_.load(); }
    std::optional<std::string> last_exit() const;
    std::optional<std::string> reason() const;
    // {"restarts", "gaveUp", "lastExit", "reason"}.
    nlohmann::json fields() const;

    void set_last_exit(std::optional<std::string> text);
    // The reason, then the flag.
    void record_gave_up(std::string reason);
    // For a restart on request: the count to 0, the flag and the reason cleared; the last exit stays.
    void reset();

private:
    void run(Watch& watch, std::shared_ptr<ChildProcess> child, SupervisedChild& supervised, std::uint32_t count);
    // Waits and starts the child until a start succeeds; nothing after a stop request or a give-up.
    std::optional<ChildProcess> start_again(Watch& watch, SupervisedChild& supervised, std::uint32_t& count,
                                            bool& announce, bool after_uncounted_end);
    void thread_ended();

    ClockAndThreads& clock_;
    std::atomic<std::uint32_t> restarts_{0};
    std::atomic<bool> gave_up_{false};
    mutable std::mutex last_exit_mutex_;
    std::optional<std::string> last_exit_;
    mutable std::mutex reason_mutex_;
    std::optional<std::string> reason_;
    std::mutex threads_mutex_;
    std::condition_variable threads_ended_;
    int running_threads_ = 0;
};

}  // namespace vantrel
