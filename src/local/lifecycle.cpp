#include "local/lifecycle.h"

#include <algorithm>
#include <exception>
#include <variant>

#include "log/bridge_log.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

bool is_restart_target(std::string_view target) { return target == "sidecar" || target == "db" || target == "all"; }

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// What the sidecar's health reply says about its database connection.
struct SidecarDbState {
    std::optional<bool> live;  // absent: the reply does not say
    std::string cause;         // why it is not live
};

SidecarDbState sidecar_db_state(const std::expected<nlohmann::json, std::string>& health) {
    if (!health) return {false, "no answer: " + health.error()};
    if (!health->is_object()) return {};
    auto db_live = health->find("db_live");
    if (db_live == health->end() || !db_live->is_object()) return {};
    auto ok = db_live->find("ok");
    if (ok == db_live->end() || !ok->is_boolean()) return {};
    if (ok->get<bool>()) return {true, {}};
    auto error = db_live->find("error");
    return {false, "db_live not ok: " + (error != db_live->end() && error->is_string() ? error->get<std::string>()
                                                                                        : std::string("unknown"))};
}

}  // namespace

LifecycleLock::Hold::Hold(LifecycleLock& owner, std::unique_lock<std::timed_mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

LifecycleLock::Hold::~Hold() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
}

LifecycleLock::Hold LifecycleLock::lock() { return Hold(*this, std::unique_lock(mutex_)); }

std::optional<LifecycleLock::Hold> LifecycleLock::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Hold(*this, std::move(lock));
}

std::optional<LifecycleLock::Hold> LifecycleLock::try_lock_for(milliseconds limit) {
    std::unique_lock lock(mutex_, limit);
    if (!lock.owns_lock()) return std::nullopt;
    return Hold(*this, std::move(lock));
}

LocalLifecycle::LocalLifecycle(LifecycleEnv& env)
    : env_(env), give_up_(env, [this] { return restart_local_services("all"); }, [this] { return busy(); }) {}

void LocalLifecycle::start_bring_up() {
    runs_here_.store(true);
    // A fault in one of this tier's threads ends that thread only, after its "PANIC: " line (the
    // background thread logs it): the window, the bridge and the children go on (a lock it held
    // is left poisoned).
    auto started = env_.clock().start_thread("qv-local-tier-bringup", [this] { bring_up(); });
    if (started) return;
    state_.exchange(LocalTierState::DbUnavailable);
    bridge_log("local tier: could not start the bringup thread (" + started.error() +
               ") — the local database and backend will not start this session");
}

void LocalLifecycle::bring_up() {
    auto held = lock_.lock();
    if (shutting_down()) {
        bridge_log("local: Vantrel is closing — the local database and backend are not started");
        return;
    }
    state_.exchange(LocalTierState::InProgress);
    auto url = env_.start_database([this] { return closing_reason(); });
    state_.exchange(url ? LocalTierState::Up : LocalTierState::DbUnavailable);
    // The exit step may have begun while the database started (which then stopped early); it
    // stops the database, and no sidecar may start behind its back.
    if (shutting_down()) {
        bridge_log("local: Vantrel is closing — the local backend is not started");
        return;
    }
    // Without a database the sidecar still starts: it serves its health and says why it has none.
    // A launch that fails has logged why; the status reports the sidecar as down.
    (void)env_.launch_sidecar(std::move(url));
}

std::expected<void, std::string> LocalLifecycle::restart_local_services(std::string_view target) {
    if (!is_restart_target(target))
        return std::unexpected("unknown restart target " + debug_quoted(target) + " (expected sidecar, db or all)");
    if (!runs_here_.load()) return failure(LOCAL_TIER_NOT_HERE);
    auto held = lock_.try_lock();
    if (!held) {
        // A bring-up may take minutes and a check half of one: the window says why nothing
        // seems to happen.
        bridge_log("local: a restart waits for the local tier's bring-up, restart or check in progress");
        env_.tell_window_restart_waits(true);
        held.emplace(lock_.lock());
        env_.tell_window_restart_waits(false);
    }
    bridge_log("local: restart requested (" + std::string(target) + ")");
    if (shutting_down()) return failure(LOCAL_TIER_CLOSING);
    if (target == "sidecar") return env_.restart_sidecar(SidecarSupervision::ReuseLastUrl{});
    return restart_everything();
}

std::expected<void, std::string> LocalLifecycle::restart_everything() {
    auto sidecar = env_.stop_sidecar();
    if (!sidecar) return failure(sidecar.error());
    auto database = env_.stop_database();
    if (!database) return failure(database.error());
    bridge_log("local: stopped in order — " + *sidecar + "; " + *database);
    env_.reset_database_supervision();
    if (shutting_down()) return failure(LOCAL_TIER_CLOSING);

    state_.exchange(LocalTierState::InProgress);
    auto url = env_.start_database([this] { return closing_reason(); });
    state_.exchange(url ? LocalTierState::Up : LocalTierState::DbUnavailable);
    if (shutting_down()) return failure(LOCAL_TIER_CLOSING);
    const bool database_up = url.has_value();
    auto restarted = env_.restart_sidecar(std::move(url));
    // The database is started first and the sidecar depends on it: its failure is the one to
    // report (the sidecar's has been logged).
    if (!database_up) return failure(DB_DID_NOT_COME_BACK);
    if (!restarted) return restarted;
    return {};
}

nlohmann::json LocalLifecycle::restart_job(std::string_view target) {
    auto restarted = restart_local_services(target);
    if (!restarted) return {{"ok", false}, {"error", restarted.error()}};
    return {{"ok", true}, {"status", env_.build_local_status(busy())}};
}

void LocalLifecycle::on_db_event(const DbEvent& event) {
    if (const auto* restarted = std::get_if<DbRestarted>(&event)) {
        // The watch has just put the new server's pid in its record: that is the server to check.
        const auto server = env_.database_server_pid();
        // A check that cannot start is dropped: the database runs, only its confirmation is lost.
        (void)env_.clock().start_thread("qv-pg-restarted",
                                        [this, port = restarted->port, server] { db_recovery(port, server); });
        return;
    }
    const auto& gave_up = std::get<DbGaveUp>(event);
    bridge_log("local: the DATABASE gave up (" + gave_up.reason +
               "). The sidecar is left running so it can serve health; the fault is the database, not the backend.");
    start_give_up(GiveUpRequest{"db", gave_up.reason, env_.database_last_exit(), env_.database_restarts()});
}

void LocalLifecycle::on_sidecar_event(const SidecarGiveUp& event) {
    start_give_up(GiveUpRequest{"sidecar", event.reason, event.last_exit, event.restarts});
}

void LocalLifecycle::start_give_up(GiveUpRequest request) {
    // A give-up whose thread cannot start goes unreported: there is nowhere left to say so.
    (void)env_.clock().start_thread("qv-give-up", [this, request = std::move(request)] { give_up_.handle(request); });
}

void LocalLifecycle::db_recovery(std::uint16_t port, std::optional<std::uint32_t> server) {
    auto held = lock_.try_lock();
    if (!held || lock_.poisoned()) {
        bridge_log("local: database restarted during a lifecycle change — leaving it to that");
        return;
    }
    confirm_db_recovery(port, server, DB_RECOVERY_BUDGET);
}

void LocalLifecycle::confirm_db_recovery(std::uint16_t port, std::optional<std::uint32_t> server,
                                         milliseconds budget) {
    // Appended rather than "literal" + string, which GCC 12 misreads as an overlapping copy.
    const std::string on = std::string(":").append(std::to_string(port));
    // A server that is gone will not answer: its watch starts the next one, and that one's
    // check needs the lock that this one holds.
    auto stop = [&]() -> std::optional<std::string> {
        if (auto closing = closing_reason()) return closing;
        if (!server) return std::string("its server is gone");
        if (!env_.database_server_runs(*server))
            return std::string("its server (pid ").append(std::to_string(*server)).append(") is gone");
        return std::nullopt;
    };
    auto ended_early = [&] {
        auto why = stop();
        if (why) bridge_log("local: the check of the database on " + on + " ends: " + *why);
        return why.has_value();
    };
    bridge_log("local: database restarted on " + on + " — confirming it accepts queries");
    auto accepting = env_.wait_until_accepting(port, stop);
    if (!accepting) {
        if (ended_early()) return;
        bridge_log("local: database on " + on + " restarted but is NOT accepting queries: " + accepting.error());
        return;
    }
    bridge_log("local: database on " + on + " accepting queries after " + seconds_one_decimal(*accepting) +
               "s — checking the sidecar");
    const auto since = env_.clock().now();
    for (;;) {
        auto state = sidecar_db_state(env_.sidecar_health());
        if (!state.live) {
            bridge_log(
                "local: sidecar answers but reports no db_live, so its reconnection cannot be confirmed — not "
                "restarting it (measured 2026-09-23: it reconnects on its own)");
            return;
        }
        if (*state.live) {
            bridge_log("local: sidecar recovered on its own " + seconds_one_decimal(env_.clock().now() - since) +
                       "s after the database came back — no restart");
            return;
        }
        if (ended_early()) return;  // the exit step or the next check sees to the sidecar
        if (env_.clock().now() - since >= budget) {
            bridge_log("local: sidecar has not recovered " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                       "s after the database came back (" + state.cause + ") — restarting it");
            if (auto restarted = env_.restart_sidecar(SidecarSupervision::ReuseLastUrl{}); !restarted)
                bridge_log("local: sidecar restart failed: " + restarted.error());
            return;
        }
        (void)env_.clock().sleep_unless_set(std::min(DB_RECOVERY_POLL, budget), closing_);
    }
}

std::optional<std::string> LocalLifecycle::closing_reason() const {
    if (shutting_down()) return std::string(CLOSING_REASON);
    return std::nullopt;
}

void LocalLifecycle::settle_for_exit(milliseconds limit) {
    // Nothing in progress: closing is set while the lock is held, so no bring-up starts after.
    if (auto held = lock_.try_lock()) {
        closing_.set();
        return;
    }
    // Said before the stop is given, so that the line comes before what the stop ends.
    bridge_log(
        "local: Vantrel is closing — waiting for the local tier's bring-up, restart or check in progress, which "
        "starts nothing more");
    closing_.set();
    if (lock_.try_lock_for(limit)) return;
    // Something under the lock did not heed the stop (a probe or a request within its own time
    // limit): the exit step goes on, and its stops end what that started.
    bridge_log("local: Vantrel is closing — the bring-up, restart or check in progress has not ended within " +
               seconds_one_decimal(limit) + "s; stopping the local services without waiting for it");
}

LocalLifecycle& local_lifecycle() {
    static LocalLifecycle* lifecycle = new LocalLifecycle(real_lifecycle_env());
    return *lifecycle;
}

bool local_tier_busy() { return local_lifecycle().busy(); }

void start_local_tier_bringup() { local_lifecycle().start_bring_up(); }

nlohmann::json restart_job(std::string_view target) { return local_lifecycle().restart_job(target); }

void on_db_event(DbEvent event) { local_lifecycle().on_db_event(event); }

void on_sidecar_event(SidecarGiveUp event) { local_lifecycle().on_sidecar_event(event); }

void install_local_tier_event_handlers() {
    set_db_event_handler(on_db_event);
    set_sidecar_event_handler(on_sidecar_event);
}

void settle_local_tier_for_exit() { local_lifecycle().settle_for_exit(); }

}  // namespace vantrel
