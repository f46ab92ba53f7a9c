// The local tier's lifecycle: when the database and the sidecar start, restart and stop, and how
// the two are kept in step. The bring-up at start (the database, then the sidecar with its
// address); the restart of local services on request ("sidecar", or "db"/"all": both stopped in
// order, then both started again); the recovery check after the database's supervision started
// the server again (it must answer queries, then the sidecar gets 30 s to reconnect before it is
// restarted, and ends as soon as that server is gone); the give-up flow (give_up_flow.h) when
// either supervision gives up; and the exit step's settling, after which nothing starts a child
// any more.
//
// Process-wide state, owned here: the lifecycle lock, the state byte (whether a bring-up or
// restart is on its way, which the status is told: local_tier_busy), the open-dialog slot (in the
// give-up flow), whether this process runs the local tier at all, and the shutting-down flag.
//
// Threads and locks: the bring-up (thread qv-local-tier-bringup) and every restart (the blocking
// pool, a give-up thread) hold the lifecycle lock from start to end, waiting for it (a restart
// that has to wait tells the window so); the recovery check (one thread qv-pg-restarted per
// database restart) runs only when it gets the lock at once. The exit step waits for the lock at
// most EXIT_SETTLE_LIMIT: every wait of a holder ends at its stop request within a moment, and a
// holder stuck beyond that is not waited for. The children's watch threads deliver their events
// here and only start threads, so a watch is never held up by a dialog or a check. The state
// byte and the flags are atomics, read without the lock; the state is written only by holders of
// the lock, and by the setup step when the bring-up thread cannot start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "local/give_up_flow.h"
#include "local/lifecycle_env.h"
#include "pg/cluster_files.h"
#include "pg/db_supervision.h"
#include "program/waitable_flag.h"

namespace vantrel {

enum class LocalTierState : std::uint8_t {
    NotStarted = 0,
    InProgress = 1,     // a bring-up or a restart of the database runs
    Up = 2,             // it ended with the database up
    DbUnavailable = 3,  // it ended without the database, or the bring-up thread could not start
};

inline constexpr std::chrono::seconds DB_RECOVERY_BUDGET{30};
inline constexpr std::chrono::milliseconds DB_RECOVERY_POLL{500};
// How long the exit step waits for a bring-up, restart or check to end before it stops the
// children all the same; told to stop, each ends well within it.
inline constexpr std::chrono::seconds EXIT_SETTLE_LIMIT{2};

inline const std::string DB_DID_NOT_COME_BACK =
    "the local database did not come back — see the bridge log and " + std::string(ClusterFiles::LOG_NAME);
// A restart asked of a process that never brought the local tier up (bridge-only mode, or a
// window whose port another copy holds): starting children there would leave them running after
// the process, since no exit step stops them, or run them beside the other copy's.
inline constexpr std::string_view LOCAL_TIER_NOT_HERE =
    "the local database and backend are not run by this copy of Vantrel (bridge-only mode, or another copy runs them)";
inline constexpr std::string_view LOCAL_TIER_CLOSING = "Vantrel is closing — the local services are not started again";
// Why a bring-up, restart or check stops early.
inline constexpr std::string_view CLOSING_REASON = "Vantrel is closing";

// The lifecycle lock. It remembers a holder that ended by an exception (it is then "poisoned"):
// the bring-up and restarts take it as usual, the recovery check treats it as held.
class LifecycleLock {
public:
    class Hold {
    public:
        Hold(Hold&&) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class LifecycleLock;
        Hold(LifecycleLock& owner, std::unique_lock<std::timed_mutex> lock);
        LifecycleLock* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    // Waits as long as needed.
    Hold lock();
    // The lock when it is free at once.
    std::optional<Hold> try_lock();
    // The lock when it comes free within the limit.
    std::optional<Hold> try_lock_for(std::chrono::milliseconds limit);
    bool poisoned() const { return poisoned_.load(); }

private:
    std::timed_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

class LocalLifecycle {
public:
    explicit LocalLifecycle(LifecycleEnv& env);
    LocalLifecycle(const LocalLifecycle&) = delete;
    LocalLifecycle& operator=(const LocalLifecycle&) = delete;

    LifecycleLock& lock() { return lock_; }
    std::atomic<LocalTierState>& state() { return state_; }
    // A bring-up or a restart of the database runs (the state is InProgress): a child that is
    // not up yet is reported "starting", not "down".
    bool busy() const { return state_.load() == LocalTierState::InProgress; }
    bool shutting_down() const { return closing_.is_set(); }
    const GiveUpFlow& give_up_flow() const { return give_up_; }

    // The setup step's part: from now on this process runs the local tier; starts the thread
    // qv-local-tier-bringup. When it cannot start, the state becomes DbUnavailable and that is
    // logged.
    void start_bring_up();
    // The thread's body: under the lock, the database, then the sidecar with its address (or
    // without one). Nothing is started once the program is closing.
    void bring_up();

    // "sidecar", "db" or "all" (exactly); waits for the lock, telling the window while it does.
    // The failure is the first stop's that failed; after the stops, DB_DID_NOT_COME_BACK before
    // the sidecar's, as the database comes first.
    std::expected<void, std::string> restart_local_services(std::string_view target);
    // {"ok": true, "status": LocalStatus} or {"error", "ok": false}.
    nlohmann::json restart_job(std::string_view target);

    // Handlers of the children's events; they start a thread and return at once.
    void on_db_event(const DbEvent& event);
    void on_sidecar_event(const SidecarGiveUp& event);

    // Body of qv-pg-restarted: the recovery check when the lock is free at once. `server` is the
    // pid of the restarted server (absent when no watch ran any more): the check ends as soon
    // as that server is gone, or the program is closing.
    void db_recovery(std::uint16_t port, std::optional<std::uint32_t> server);
    void confirm_db_recovery(std::uint16_t port, std::optional<std::uint32_t> server,
                             std::chrono::milliseconds budget);

    // Starts qv-give-up with the give-up flow for the request (dropped when it cannot start).
    void start_give_up(GiveUpRequest request);

    // The exit step's first part: the stop request to every bring-up, restart or recovery check
    // (its waits end, its tools are stopped, it starts no child any more), then a wait of at
    // most `limit` for the one in progress to end. The exit step's stops then leave nothing
    // running.
    void settle_for_exit(std::chrono::milliseconds limit = EXIT_SETTLE_LIMIT);

private:
    std::expected<void, std::string> restart_everything();
    // CLOSING_REASON once the program is closing.
    std::optional<std::string> closing_reason() const;

    LifecycleEnv& env_;
    LifecycleLock lock_;
    std::atomic<LocalTierState> state_{LocalTierState::NotStarted};
    std::atomic<bool> runs_here_{false};
    WaitableFlag closing_;
    GiveUpFlow give_up_;
};

// The process-wide lifecycle with the real operations, created on first use and never destroyed
// (its threads may outlive everything else).
LocalLifecycle& local_lifecycle();

// The process-wide lifecycle's parts and operations under the names the rest of the program uses.
bool local_tier_busy();
void start_local_tier_bringup();
nlohmann::json restart_job(std::string_view target);
void on_db_event(DbEvent event);
void on_sidecar_event(SidecarGiveUp event);
// Installs on_db_event and on_sidecar_event as the children's event handlers, in that order.
void install_local_tier_event_handlers();
void settle_local_tier_for_exit();

}  // namespace vantrel
