/*
 * Runs each supervised child's watch loop. start_watch counts a thread in and starts it through
 * the clock seam. On that thread, run() waits for each run to end, decides whether the end counts,
 * and gets the next child from start_again; it keeps going until a stop, a refused take-over or a
 * give-up. The restarts-in-a-row count lives in the thread's local `count`, and restarts_ only
 * mirrors it for the status. The destructor blocks until running_threads_ reaches zero, which each
 * thread's guard brings about on every way out of the loop.
 */
#include "supervision/supervisor.h"

#include <algorithm>

namespace vantrel {

std::chrono::seconds restart_backoff(std::uint32_t attempt) {
    // Capping the shift at 4 keeps it in range for any attempt: attempt 0 gives 1 s, attempt 3
    // gives 8 s, and attempt 7 gives 16 s.
    return std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(attempt, 4));
}

Supervisor::~Supervisor() {
    std::unique_lock lock(threads_mutex_);
    // Waits with no timeout, so a hook that never returns on a watch thread holds this destructor
    // too.
    threads_ended_.wait(lock, [this] { return running_threads_ == 0; });
}

std::optional<std::string> Supervisor::last_exit() const {
    std::lock_guard lock(last_exit_mutex_);
    return last_exit_;
}

std::optional<std::string> Supervisor::reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_;
}

nlohmann::json Supervisor::fields() const {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"restarts", restarts()},
                          {"gaveUp", gave_up()},
                          {"lastExit", text_or_null(last_exit())},
                          {"reason", text_or_null(reason())}};
}

void Supervisor::set_last_exit(std::optional<std::string> text) {
    std::lock_guard lock(last_exit_mutex_);
    last_exit_ = std::move(text);
}

void Supervisor::record_gave_up(std::string reason) {
    {
        std::lock_guard lock(reason_mutex_);
        reason_ = std::move(reason);
    }
    // The reason is stored before the flag, so a reader that sees gave_up_ true and then reads
    // reason_ finds the reason already set.
    gave_up_.store(true);
}

void Supervisor::reset() {
    restarts_.store(0);
    gave_up_.store(false);
    std::lock_guard lock(reason_mutex_);
    reason_.reset();
}

std::expected<void, std::string> Supervisor::start_watch(const std::string& thread_name, std::shared_ptr<Watch> watch,
                                                         std::shared_ptr<ChildProcess> child,
                                                         std::shared_ptr<SupervisedChild> supervised,
                                                         std::uint32_t count_from) {
    {
        std::lock_guard lock(threads_mutex_);
        // Counted before the thread exists, so the destructor cannot finish before the thread has
        // even begun; undone below if the start fails.
        ++running_threads_;
    }
    auto started = clock_.start_thread(thread_name, [this, watch, child, supervised, count_from]() mutable {
        // However the loop ends (a fault included): the watch is over for those who wait for it.
        struct Ending {
            Supervisor& owner;
            Watch& watch;
            SupervisedChild& supervised;
            // Order matters: the component is told first, then waiters are woken, and the
            // supervisor is touched last, because once the count drops `owner` may be destroyed.
            ~Ending() {
                supervised.watch_ended(watch);
                watch.ended().set();
                owner.thread_ended();
            }
        } ending{*this, *watch, *supervised};
        run(*watch, std::move(child), *supervised, count_from);
    });
    if (!started) {
        std::lock_guard lock(threads_mutex_);
        --running_threads_;
        return std::unexpected(started.error());
    }
    return {};
}

void Supervisor::thread_ended() {
    // The last touch of this object by the thread; notified under the lock, so that the
    // destructor cannot run before it is done.
    std::lock_guard lock(threads_mutex_);
    --running_threads_;
    threads_ended_.notify_all();
}

void Supervisor::run(Watch& watch, std::shared_ptr<ChildProcess> child, SupervisedChild& supervised,
                     std::uint32_t count) {
    // `count`: restarts in the current run of failures; copied to restarts_.
    for (;;) {
        const auto began = clock_.now();
        const RunEnd end = supervised.await_end(*child, watch);
        // Floored to whole seconds, so a run of 59.9 s counts as 59 and keeps the count.
        const long long ran = std::chrono::floor<std::chrono::seconds>(clock_.now() - began).count();
        if (watch.stop_requested()) {
            supervised.exited_on_request();
            return;
        }
        const bool counted = supervised.counts(end);
        if (counted) {
            // A child that never became ready has not run, however long it was given.
            if (!end.never_ready && ran >= LONG_RUN.count()) restarts_.store(count = 0);
            set_last_exit(end.text);
            // Five counted restarts bring count to 5, so the sixth counted end gives up and
            // restarts_ stays at 5.
            if (count >= RESTART_LIMIT) {
                supervised.give_up_after(end, ran);
                return;
            }
            restarts_.store(++count);
            supervised.counted(end, ran, count);
        }
        // A start tried again after an uncounted end belongs to the restart already announced.
        bool announce = counted;
        // start_again may set announce to true when a failed start is counted as a new attempt.
        auto next = start_again(watch, supervised, count, announce, !counted);
        if (!next) return;
        auto started = std::make_shared<ChildProcess>(std::move(*next));
        // The pid is published before take_over, so the watch shows the new child even when a stop
        // makes the hook refuse it.
        watch.pid_.store(static_cast<std::uint32_t>(started->pid()));
        if (!supervised.take_over(started, watch)) return;
        child = std::move(started);
        supervised.restarted(*child, announce);
    }
}

std::optional<ChildProcess> Supervisor::start_again(Watch& watch, SupervisedChild& supervised, std::uint32_t& count,
                                                    bool& announce, bool after_uncounted_end) {
    for (bool first = true;; first = false) {
        // The pause's result is ignored because the stop is checked after before_start. Retries
        // after failed starts use the backoff instead.
        if (first && after_uncounted_end)
            (void)clock_.sleep_unless_set(supervised.retry_pause(), watch.stop());
        else
            clock_.back_off(supervised.backoff(count), watch.stop());
        // before_start may wait, and a stop can arrive during it, so the stop is checked again on
        // the next line.
        if (!watch.stop_requested()) supervised.before_start(watch);
        if (watch.stop_requested()) return std::nullopt;
        auto started = supervised.start();
        if (started) return std::move(*started);
        supervised.start_failed(started.error());
        // Failed starts share the count with counted runs: one counted exit followed by five
        // failed starts reaches 5 and gives up.
        if (count >= RESTART_LIMIT) {
            if (!watch.stop_requested()) supervised.give_up_without_child();
            return std::nullopt;
        }
        restarts_.store(++count);
        announce = true;
        supervised.restart_attempt(count);
    }
}

}  // namespace vantrel
