// Tests only: the lifecycle's seams as a script. The children's operations and the reports
// answer what the test set and are recorded in one list of calls, in order; the dialog answers
// the scripted choice; the clock only moves when the lifecycle sleeps; threads are real and
// joined when the fake goes. Any operation can be held at a Gate, so that a test can act while
// a flow is inside it. Safe on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/lifecycle_env.h"

namespace vantrel::testing {

// Holds the threads that enter it until the test opens it; the test can wait until one entered.
class Gate {
public:
    // The entry is counted and waiters woken before blocking, so wait_entered can return while
    // this thread is held. Once opened, the gate stays open and later entrants pass straight
    // through.
    void enter() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // The count only grows, so wait_entered(2) waits for the second entry overall.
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

class FakeLifecycleEnv : public LifecycleEnv {
public:
    using Clock = std::chrono::steady_clock;
    template <class T>
    using Result = std::expected<T, std::string>;

    // Answers; set before the flow runs.
    std::optional<std::string> database_url = "postgresql://vantrel:pw@127.0.0.1:5433/vantrel";
    Result<std::string> sidecar_stopped = "sidecar pid 7 stopped";
    Result<std::string> database_stopped = "postgres pid 9 stopped (fast shutdown)";
    // A default-constructed expected<void> holds success.
    Result<void> sidecar_restarted;
    nlohmann::json supervision_fields = nlohmann::json::object();
    Result<std::chrono::milliseconds> accepting = std::chrono::milliseconds(1234);
    // Health replies in turn; the last one repeats.
    std::deque<Result<nlohmann::json>> health{nlohmann::json{{"db_live", {{"ok", true}}}, {"version", "1.4.2"}}};
    nlohmann::json status = {{"localDb", "down"}};
    Result<SavedIncident> saved = SavedIncident{"20260923T101500Z", "/data/Vantrel/incidents/20260923T101500Z.json"};
    Result<void> appended;
    GiveUpChoice choice = GiveUpChoice::Dismissed;
    std::function<void()> on_ask;             // runs inside the question (may throw)
    std::function<void()> on_start_database;  // runs inside the database's start (may throw)
    // When false, start_thread refuses with the error text and records no call.
    bool threads_start = true;

    // Where a flow waits when the test wants it to.
    Gate* hold_start_database = nullptr;
    Gate* hold_save = nullptr;
    Gate* hold_ask = nullptr;

    // Joining here lets the flows' threads finish while the fields they read still exist.
    ~FakeLifecycleEnv() override { join_threads(); }

    // The call is recorded before the gate, so calls() already shows it while the flow is held;
    // on_start_database runs after the gate opens.
    std::optional<std::string> start_database() override {
        record("start_database");
        if (hold_start_database) hold_start_database->enter();
        if (on_start_database) on_start_database();
        return database_url;
    }
    Result<std::string> stop_database() override {
        record("stop_database");
        return database_stopped;
    }
    void reset_database_supervision() override { record("reset_database_supervision"); }
    nlohmann::json database_supervision_fields() override { return supervision_fields; }
    Result<std::chrono::milliseconds> wait_until_accepting(std::uint16_t port) override {
        record("wait_until_accepting " + std::to_string(port));
        return accepting;
    }
    Result<void> launch_sidecar(std::optional<std::string> url) override {
        record("launch_sidecar " + url.value_or("-"));
        return {};
    }
    Result<std::string> stop_sidecar() override {
        record("stop_sidecar");
        return sidecar_stopped;
    }
    // ReuseLastUrl is recorded as "(last url)" and an explicit empty address as "-", so a test can
    // tell the two choices apart.
    Result<void> restart_sidecar(SidecarSupervision::UrlChoice url) override {
        const auto* chosen = std::get_if<std::optional<std::string>>(&url);
        record("restart_sidecar " + (chosen ? chosen->value_or("-") : std::string("(last url)")));
        return sidecar_restarted;
    }
    // Locked because the deque changes: with replies {a, b}, the requests get a, b, b, b and so
    // on.
    Result<nlohmann::json> sidecar_health() override {
        std::lock_guard lock(mutex_);
        ++health_requests_;
        auto reply = health.front();
        if (health.size() > 1) health.pop_front();
        return reply;
    }
    nlohmann::json build_local_status() override { return status; }

    // The snapshot is recorded as dumped JSON, so a test can compare the exact status that was
    // saved.
    Result<SavedIncident> save_incident(const GiveUpRequest& request, const std::optional<std::string>& version,
                                        const nlohmann::json& snapshot) override {
        record("save_incident " + describe(request) + " version=" + version.value_or("-") + " status=" +
               snapshot.dump());
        if (hold_save) hold_save->enter();
        return saved;
    }
    Result<void> append_incident_followup(const std::string& id, const GiveUpRequest& request) override {
        record("append_incident_followup " + id + " " + describe(request));
        return appended;
    }
    // The body is kept apart from the calls; the gate is entered before on_ask, so a test can act
    // while the question is still open.
    GiveUpChoice ask_give_up_choice(const std::string& body) override {
        record("ask_give_up_choice");
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(body);
        }
        if (hold_ask) hold_ask->enter();
        if (on_ask) on_ask();
        return choice;
    }
    void show_error_dialog(const std::string& title, const std::string& text) override {
        record("show_error_dialog " + title + ": " + text);
    }
    void review_report(const std::optional<std::string>& id) override { record("review_report " + id.value_or("null")); }

    // The thread starts running as it is placed in the list; the lock is held meanwhile, so its
    // first record waits until the placement is done.
    Result<void> start_thread(const std::string& name, std::function<void()> work) override {
        if (!threads_start) return std::unexpected(std::string("Resource temporarily unavailable"));
        record("thread " + name);
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
        return {};
    }
    // Moves only through sleep_for: the fake time is the real time at construction plus every
    // delay slept.
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return start_ + ahead_;
    }
    // Returns at once; the delay is added to the clock and counted.
    void sleep_for(std::chrono::milliseconds delay) override {
        std::lock_guard lock(mutex_);
        ahead_ += delay;
        ++sleeps_;
    }

    // Takes one thread out under the lock and joins it with the lock released, so a thread being
    // joined can still record calls or start threads, and the loop picks those up as well.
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

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }
    int health_requests() const {
        std::lock_guard lock(mutex_);
        return health_requests_;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // For example, component "postgres", reason "x", no exit and 2 restarts give "postgres (x)
    // exit=- restarts=2".
    static std::string describe(const GiveUpRequest& r) {
        return r.component + " (" + r.reason + ") exit=" + r.last_exit.value_or("-") + " restarts=" +
               std::to_string(r.restarts);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> bodies_;
    std::vector<std::thread> threads_;
    Clock::time_point start_ = Clock::now();
    Clock::duration ahead_{};
    int health_requests_ = 0;
    int sleeps_ = 0;
};

}  // namespace vantrel::testing
