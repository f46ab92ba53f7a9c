// Tests only: the lifecycle's seams as a script. The children's operations and the reports
// answer what the test set and are recorded in one list of calls, in order; the dialog answers
// the scripted choice; the clock (testing/fake_clock.h) only moves when the lifecycle sleeps;
// threads are real and joined when the fake goes. Any operation can be held at a Gate, so that a test can act while
// a flow is inside it (a Gate does not heed a stop request); the database's start and its wait
// for queries can instead run until they are told to stop. Safe on any thread.
#pragma once

#include <atomic>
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
#include "testing/fake_clock.h"
#include "testing/gate.h"

namespace vantrel::testing {

class FakeLifecycleEnv : public LifecycleEnv {
public:
    using Clock = std::chrono::steady_clock;
    template <class T>
    using Result = std::expected<T, std::string>;

    // Answers; set before the flow runs.
    std::optional<std::string> database_url = "postgresql://vantrel:pw@127.0.0.1:5433/vantrel";
    Result<std::string> sidecar_stopped = "sidecar pid 7 stopped";
    Result<std::string> database_stopped = "postgres pid 9 stopped (fast shutdown)";
    Result<void> sidecar_restarted;
    std::optional<std::string> database_exit;
    std::uint32_t database_restart_count = 0;
    Result<std::chrono::milliseconds> accepting = std::chrono::milliseconds(1234);
    // Health replies in turn; the last one repeats.
    std::deque<Result<nlohmann::json>> health{nlohmann::json{{"db_live", {{"ok", true}}}, {"version", "1.4.2"}}};
    nlohmann::json status = {{"localDb", "down"}};
    Result<SavedIncident> saved = SavedIncident{"20260923T101500Z", "/data/Vantrel/incidents/20260923T101500Z.json"};
    Result<void> appended;
    GiveUpChoice choice = GiveUpChoice::Dismissed;
    std::function<void()> on_ask;             // runs inside the question (may throw)
    std::function<void()> on_start_database;  // runs inside the database's start (may throw)
    std::function<void()> on_health;          // runs inside each health request
    // The database's start, and its wait for queries (running `on_wait` now and then), last
    // until the lifecycle tells them to stop.
    bool start_database_until_stopped = false;
    bool accepting_never = false;
    std::function<void()> on_wait;
    // The server that the database's watch waits on, and whether it still runs.
    std::optional<std::uint32_t> server_pid = 42;
    std::atomic<bool> server_alive{true};

    // Where a flow waits when the test wants it to.
    Gate* hold_start_database = nullptr;
    Gate* hold_save = nullptr;
    Gate* hold_ask = nullptr;

    FakeClockAndThreads fake_clock;

    FakeLifecycleEnv() {
        fake_clock.frozen = true;
        fake_clock.real_sleeps = false;
        fake_clock.on_thread = [this](const std::string& name) { record("thread " + name); };
    }
    ~FakeLifecycleEnv() override { join_threads(); }

    std::optional<std::string> start_database(const StopReason& stop) override {
        record("start_database");
        if (hold_start_database) hold_start_database->enter();
        if (on_start_database) on_start_database();
        if (start_database_until_stopped) {
            wait_for_stop(stop);
            return std::nullopt;
        }
        return database_url;
    }
    Result<std::string> stop_database() override {
        record("stop_database");
        return database_stopped;
    }
    void reset_database_supervision() override { record("reset_database_supervision"); }
    std::optional<std::string> database_last_exit() override { return database_exit; }
    std::uint32_t database_restarts() override { return database_restart_count; }
    Result<std::chrono::milliseconds> wait_until_accepting(std::uint16_t port, const StopReason& stop) override {
        record("wait_until_accepting " + std::to_string(port));
        if (accepting_never) return std::unexpected(wait_for_stop(stop));
        if (auto why = stop()) return std::unexpected(*why);
        return accepting;
    }
    std::optional<std::uint32_t> database_server_pid() override { return server_pid; }
    bool database_server_runs(std::uint32_t pid) override { return server_alive.load() && server_pid == pid; }
    Result<void> launch_sidecar(std::optional<std::string> url) override {
        record("launch_sidecar " + url.value_or("-"));
        return {};
    }
    Result<std::string> stop_sidecar() override {
        record("stop_sidecar");
        return sidecar_stopped;
    }
    Result<void> restart_sidecar(SidecarSupervision::UrlChoice url) override {
        const auto* chosen = std::get_if<std::optional<std::string>>(&url);
        record("restart_sidecar " + (chosen ? chosen->value_or("-") : std::string("(last url)")));
        return sidecar_restarted;
    }
    Result<nlohmann::json> sidecar_health() override {
        if (on_health) on_health();
        std::lock_guard lock(mutex_);
        ++health_requests_;
        auto reply = health.front();
        if (health.size() > 1) health.pop_front();
        return reply;
    }
    nlohmann::json build_local_status(bool lifecycle_busy) override {
        std::lock_guard lock(mutex_);
        statuses_busy_.push_back(lifecycle_busy);
        return status;
    }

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
    void tell_window_restart_waits(bool waiting) override {
        record(waiting ? "window: a restart waits" : "window: the restart goes on");
    }

    ClockAndThreads& clock() override { return fake_clock; }

    void join_threads() { fake_clock.join_threads(); }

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
    // For each status built, whether it was told that a bring-up or restart is on its way.
    std::vector<bool> statuses_busy() const {
        std::lock_guard lock(mutex_);
        return statuses_busy_;
    }
    int sleeps() const { return fake_clock.sleeps(); }

    static std::string describe(const GiveUpRequest& r) {
        return r.component + " (" + r.reason + ") exit=" + r.last_exit.value_or("-") + " restarts=" +
               std::to_string(r.restarts);
    }

private:
    // Asks the stop until it gives its reason, as the real waits do between their probes; a
    // stop that never comes fails the test rather than hanging it.
    std::string wait_for_stop(const StopReason& stop) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < give_up) {
            if (auto why = stop()) return *why;
            if (on_wait) on_wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return "never told to stop";
    }

    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> bodies_;
    std::vector<bool> statuses_busy_;
    int health_requests_ = 0;
};

}  // namespace vantrel::testing
