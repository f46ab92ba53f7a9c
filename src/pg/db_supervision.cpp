#include "pg/db_supervision.h"

#include <csignal>
#include <thread>

#include "log/bridge_log.h"
#include "pg/cluster.h"
#include "pg/cluster_files.h"
#include "pg/pg_programs.h"
#include "pg/server_log.h"
#include "pg/wire_probe.h"
#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/private_file.h"
#include "platform/process_tree.h"
#include "program/app_data_dir.h"
#include "program/exit_text.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

using std::chrono::milliseconds;

std::string count_text(std::uint32_t n) { return std::to_string(n); }

std::string pid_list(const std::vector<std::uint32_t>& pids) {
    std::string list;
    for (auto pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return list;
}

// SIGINT asks the PostgreSQL server for a fast shutdown.
constexpr int FAST_SHUTDOWN_SIGNAL = SIGINT;

}  // namespace

std::chrono::seconds db_backoff(std::uint32_t attempt) {
    return std::chrono::seconds(1u << std::min<std::uint32_t>(attempt, 4));
}

// ---- DbWatch ----

void DbWatch::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool DbWatch::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool DbWatch::sleep_unless_stopped(milliseconds delay) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, delay, [this] { return stop_; });
    return stop_;
}

void DbWatch::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

bool DbWatch::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool DbWatch::wait_ended(milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
}

// ---- DbEnv ----

std::optional<std::filesystem::path> DbEnv::pg_bin_dir() { return find_pg_bin_dir(); }
std::optional<std::filesystem::path> DbEnv::data_dir() { return app_data_dir(); }
std::chrono::steady_clock::time_point DbEnv::now() { return monotonic_now(); }
void DbEnv::sleep_for(milliseconds delay) { vantrel::sleep_for(delay); }
void DbEnv::backoff(milliseconds delay, DbWatch& watch) { watch.sleep_unless_stopped(delay); }
bool DbEnv::wait_watch_ended(DbWatch& watch, milliseconds limit) { return watch.wait_ended(limit); }
ProcessExit DbEnv::wait_child(ChildProcess& child) { return child.wait(); }
bool DbEnv::pid_alive(std::uint32_t pid) { return vantrel::pid_alive(pid); }
void DbEnv::kill_tree(std::uint32_t pid) { kill_process_tree(pid); }
void DbEnv::pause(milliseconds delay, DbWatch& watch) { watch.sleep_unless_stopped(delay); }

std::optional<std::string> DbEnv::probe_server(std::uint16_t port, const std::filesystem::path& pgdata) {
    std::optional<std::string> password;
    if (auto stored = read_db_password(ClusterFiles{pgdata.parent_path()}.password())) password = std::move(*stored);
    auto outcome = probe_postgres(port, MAINTENANCE_DB,
                                  password ? std::optional<std::string_view>(*password) : std::nullopt);
    switch (outcome.kind) {
        case ProbeOutcome::Kind::Accepting:
            return std::nullopt;
        case ProbeOutcome::Kind::NotYetAccepting:
            return outcome.text;
        case ProbeOutcome::Kind::Failed:
            // A server that refuses us for another reason is up: the status shows that reason.
            if (outcome.text.starts_with("connect:")) return outcome.text;
            return std::nullopt;
    }
    return outcome.text;
}

std::vector<std::uint32_t> DbEnv::server_processes(const std::filesystem::path& bin_dir,
                                                   const std::filesystem::path& pgdata) {
    return vantrel::server_processes(pg_program(bin_dir, "postgres"), pgdata);
}

DbEnv& real_db_env() {
    static DbEnv env;
    return env;
}

// ---- state ----

DbSupervision::~DbSupervision() {
    std::unique_lock lock(threads_mutex_);
    threads_ended_.wait(lock, [this] { return running_threads_ == 0; });
}

void DbSupervision::set_event_handler(DbEventHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

void DbSupervision::emit_event(DbEvent event) {
    DbEventHandler handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (handler) handler(std::move(event));
}

void DbSupervision::record_gave_up(std::string reason) {
    {
        std::lock_guard lock(reason_mutex_);
        reason_ = std::move(reason);
    }
    gave_up_.store(true);
}

void DbSupervision::reset_after_give_up() {
    restarts_.store(0);
    gave_up_.store(false);
    {
        std::lock_guard lock(reason_mutex_);
        reason_.reset();
    }
    set_start_failure(std::nullopt);
}

std::optional<std::string> DbSupervision::last_exit() const {
    std::lock_guard lock(last_exit_mutex_);
    return last_exit_;
}

void DbSupervision::set_last_exit(const std::string& text) {
    std::lock_guard lock(last_exit_mutex_);
    last_exit_ = text;
}

std::optional<std::string> DbSupervision::reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_;
}

std::optional<std::string> DbSupervision::start_failure() const {
    std::lock_guard lock(start_failure_mutex_);
    return start_failure_;
}

void DbSupervision::set_start_failure(std::optional<std::string> text) {
    std::lock_guard lock(start_failure_mutex_);
    start_failure_ = std::move(text);
}

std::optional<std::uint32_t> DbSupervision::watch_pid() const {
    std::lock_guard lock(slot_mutex_);
    if (!slot_) return std::nullopt;
    return slot_->pid();
}

nlohmann::json DbSupervision::supervision_fields() const {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"restarts", restarts()},
                          {"gaveUp", gave_up()},
                          {"lastExit", text_or_null(last_exit())},
                          {"reason", text_or_null(reason())}};
}

// ---- the watch ----

std::expected<void, std::string> DbSupervision::start_watch(ChildProcess child, std::filesystem::path bin_dir,
                                                            std::filesystem::path pgdata, std::uint16_t port,
                                                            std::uint64_t log_offset) {
    auto watch = std::make_shared<DbWatch>(static_cast<std::uint32_t>(child.pid()));
    set_start_failure(std::nullopt);
    // Shared so that the child is still ours to stop when the thread cannot be started.
    auto server = std::make_shared<ChildProcess>(std::move(child));
    {
        std::lock_guard lock(slot_mutex_);
        slot_ = watch;
    }
    {
        std::lock_guard lock(threads_mutex_);
        ++running_threads_;
    }
    try {
        std::thread([this, server, bin_dir = std::move(bin_dir), pgdata = std::move(pgdata), port, watch, log_offset] {
            watch_postmaster(server, bin_dir, pgdata, port, watch, log_offset);
            // The last touch of this object by the thread; notified under the lock, so that the
            // destructor cannot run before it is done.
            std::lock_guard lock(threads_mutex_);
            --running_threads_;
            threads_ended_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(threads_mutex_);
            --running_threads_;
        }
        {
            std::lock_guard lock(slot_mutex_);
            if (slot_ == watch) slot_.reset();
        }
        server->kill(KILL_SIGNAL);
        server->wait();
        return std::unexpected("cannot start the watch thread: " + os_error_text(e.code()));
    }
    return {};
}

DbSupervision::StartEnd DbSupervision::await_start(ChildProcess& child, std::uint16_t port,
                                                   const std::filesystem::path& pgdata, std::uint64_t log_offset,
                                                   DbWatch& watch) {
    using Kind = StartEnd::Kind;
    const auto began = env_.now();
    for (;;) {
        if (child.try_wait()) return {Kind::Exited, env_.wait_child(child), {}};
        if (watch.stop_requested()) return {Kind::StopRequested, {}, {}};
        auto not_ready = env_.probe_server(port, pgdata);
        if (!not_ready) return {Kind::Answers, {}, {}};
        if (env_.now() - began >= READY_LIMIT) {
            // The probe only says "in recovery"; the log says why it never ends (a full disk,
            // for one, makes PostgreSQL start its recovery again and again without exiting).
            auto why = last_fatal_line(pgdata / "qv_pg.log", log_offset);
            return {Kind::NoAnswer, {},
                    "not accepting connections after " + std::to_string(READY_LIMIT.count()) + "s: " +
                        why.value_or(*not_ready)};
        }
        env_.pause(READY_POLL, watch);
    }
}

void DbSupervision::wait_for_old_server(const std::filesystem::path& bin_dir, const std::filesystem::path& pgdata,
                                        std::chrono::steady_clock::time_point until, DbWatch& watch) {
    auto left = env_.server_processes(bin_dir, pgdata);
    if (left.empty()) return;
    const auto began = env_.now();
    const auto limit = std::chrono::ceil<std::chrono::seconds>(until - began).count();
    bridge_log("pg: the old server's processes (pid " + pid_list(left) + ") still run — waiting up to " +
               std::to_string(std::max<long long>(limit, 0)) + "s for them to end before starting it again");
    for (;;) {
        if (watch.stop_requested()) return;
        if (env_.now() >= until) {
            bridge_log("pg: the old server's processes (pid " + pid_list(left) + ") are still there — killing them");
            for (auto pid : left) env_.kill_tree(pid);
            const auto deadline = env_.now() + STOP_CONFIRM_FOR;
            while (!env_.server_processes(bin_dir, pgdata).empty() && env_.now() < deadline)
                env_.pause(DB_LEFTOVER_POLL, watch);
            return;
        }
        env_.pause(DB_LEFTOVER_POLL, watch);
        left = env_.server_processes(bin_dir, pgdata);
        if (left.empty()) {
            bridge_log("pg: the old server's processes ended after " + seconds_one_decimal(env_.now() - began) + "s");
            return;
        }
    }
}

bool DbSupervision::count_failed_run(const StartEnd& start, long long ran, WatchRun& run) {
    const bool no_answer = start.kind == StartEnd::Kind::NoAnswer;
    // A server that never answered has not run, however long it was given.
    if (!no_answer && ran >= DB_LONG_RUN.count()) set_restarts(run.count = 0);
    const std::string exit_description = no_answer ? start.text : exit_text(start.exit);
    set_last_exit(exit_description);
    const std::string what = no_answer ? "did not start (" + exit_description + ") and was stopped after " +
                                             std::to_string(ran) + "s"
                                       : "exited unexpectedly (" + exit_description + ") after " + std::to_string(ran) + "s";
    if (run.count >= DB_RESTART_LIMIT) {
        bridge_log("pg: postmaster " + what + ", and all " + count_text(DB_RESTART_LIMIT) +
                   " restarts are used — leaving it DOWN. See qv_pg.log.");
        std::string reason = std::string(no_answer ? "the database did not start " : "the database exited ") +
                             count_text(DB_RESTART_LIMIT + 1) + " times in a row (" + exit_description +
                             ") and was restarted " + count_text(DB_RESTART_LIMIT) + " times";
        record_gave_up(reason);
        emit_event(DbGaveUp{std::move(reason)});
        return false;
    }
    set_restarts(++run.count);
    bridge_log("pg: postmaster " + what + " — restart attempt " + count_text(run.count) + "/" +
               count_text(DB_RESTART_LIMIT));
    run.leftovers_until = env_.now() + DB_LEFTOVER_LIMIT;
    return true;
}

std::optional<ChildProcess> DbSupervision::start_again(WatchRun& run, bool after_refusal, DbWatch& watch) {
    for (bool first = true;; first = false) {
        if (first && after_refusal)
            env_.pause(DB_SHARED_MEMORY_RETRY, watch);
        else
            env_.backoff(db_backoff(run.count), watch);
        if (!watch.stop_requested()) wait_for_old_server(run.bin_dir, run.pgdata, run.leftovers_until, watch);
        if (watch.stop_requested()) return std::nullopt;
        run.log_offset = server_log_size(run.log);
        auto spawned = spawn_postmaster(run.bin_dir, run.pgdata, run.port);
        if (spawned) return std::move(*spawned);
        bridge_log("pg: restart failed: " + spawned.error());
        if (run.count >= DB_RESTART_LIMIT) {
            if (!watch.stop_requested()) {
                std::string reason = "the database could not be started again (see qv_pg.log)";
                record_gave_up(reason);
                emit_event(DbGaveUp{std::move(reason)});
            }
            return std::nullopt;
        }
        set_restarts(++run.count);
        run.announce = true;
        bridge_log("pg: restart attempt " + count_text(run.count) + "/" + count_text(DB_RESTART_LIMIT));
    }
}

void DbSupervision::watch_postmaster(std::shared_ptr<ChildProcess> child, const std::filesystem::path& bin_dir,
                                     const std::filesystem::path& pgdata, std::uint16_t port,
                                     std::shared_ptr<DbWatch> watch, std::uint64_t log_offset) {
    using Kind = StartEnd::Kind;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    WatchRun run{bin_dir, pgdata, pgdata / "qv_pg.log", port, log_offset, 0, env_.now() + DB_LEFTOVER_LIMIT, false};
    bool restarted = false;  // the child is one that this watch started
    for (;;) {
        const auto started = env_.now();
        StartEnd start = await_start(*child, port, pgdata, run.log_offset, *watch);
        if (start.kind == Kind::Answers) {
            set_start_failure(std::nullopt);
            // The bring-up stores the port of its own server; after it gave up waiting, the
            // status still has to probe a server that the watch got going.
            if (restarted) store_port(port);
        }
        if (start.kind == Kind::NoAnswer) {
            set_start_failure(start.text);
            child->kill_tree();
            env_.wait_child(*child);
        } else if (start.kind != Kind::Exited) {
            start.exit = env_.wait_child(*child);
        }
        const auto ran = std::chrono::floor<std::chrono::seconds>(env_.now() - started).count();
        if (watch->stop_requested()) {
            bridge_log("pg: postmaster exited after a requested stop");
            break;
        }

        const bool refused = start.kind == Kind::Exited && env_.now() < run.leftovers_until &&
                             old_shared_memory_in_use(run.log, run.log_offset);
        if (refused)
            bridge_log("pg: the new server refused to start: the old server's shared memory is still in use — waiting "
                       "for the old server's processes to end; not counted as an exit");
        else if (!count_failed_run(start, ran, run))
            break;
        // A start tried again for the old shared memory belongs to the restart already announced.
        run.announce = !refused;

        auto next = start_again(run, refused, *watch);
        if (!next) break;
        watch->set_pid(static_cast<std::uint32_t>(next->pid()));
        if (watch->stop_requested()) {
            // The stop's pg_ctl may have run before this server wrote its pid file, and would then
            // have missed it: ask it for the fast shutdown ourselves.
            next->kill(FAST_SHUTDOWN_SIGNAL);
            env_.wait_child(*next);
            break;
        }
        *child = std::move(*next);
        restarted = true;
        bridge_log("pg: postmaster restarted on " + address);
        if (run.announce) emit_event(DbRestarted{port});
    }
    end_watch(watch);
}

void DbSupervision::end_watch(const std::shared_ptr<DbWatch>& watch) {
    {
        // Only our own record: a new bring-up may already have put its watch there.
        std::lock_guard lock(slot_mutex_);
        if (slot_ == watch) slot_.reset();
    }
    watch->mark_ended();
}

// ---- stop ----

std::expected<std::string, std::string> DbSupervision::stop_database() {
    std::shared_ptr<DbWatch> watch;
    {
        std::lock_guard lock(slot_mutex_);
        watch = std::move(slot_);
        slot_.reset();
    }
    if (watch) {
        watch->request_stop();
        pg_ctl_stop();
        std::string manner = "fast shutdown";
        if (!env_.wait_watch_ended(*watch, DB_STOP_GRACE)) {
            bridge_log("pg: did not exit within the grace period — killing by pid");
            env_.kill_tree(watch->pid());
            manner = "killed after the grace period";
        }
        // Read after the wait: a restart that raced with the stop has put its server's pid here.
        return wait_pid_gone(watch->pid(), manner);
    }

    auto dir = env_.data_dir();
    if (!dir) return "no database data directory";
    auto text = read_private_file(ClusterFiles{*dir}.pid_file(), 64 * 1024);
    if (!text) return "no database was running";
    auto pid = parse_pid_file_text(*text);
    if (!pid || !env_.pid_alive(*pid)) return "no database was running";
    bridge_log("pg: stopping a cluster this process ADOPTED (postmaster pid " + std::to_string(*pid) +
               ") — it holds the instance lock, so the cluster is its to stop");
    pg_ctl_stop();
    return wait_pid_gone(*pid, "fast shutdown of an adopted cluster");
}

void DbSupervision::pg_ctl_stop() {
    auto bin_dir = env_.pg_bin_dir();
    auto dir = env_.data_dir();
    if (!bin_dir || !dir) {
        bridge_log("pg: cannot locate pg_ctl or the data directory to request a shutdown");
        return;
    }
    const auto program = pg_program(*bin_dir, "pg_ctl");
    const std::string shown = path_text(program);
    ProcessSpec spec{{path_bytes(program), "-D", path_bytes(ClusterFiles{*dir}.pgdata()), "-m", "fast", "-w", "stop"}};
    auto result = run_process(spec, PG_CTL_STOP_LIMIT);
    if (!result) {
        bridge_log("pg: pg_ctl stop failed: " + shown + ": " + result.error());
    } else if (result->timed_out) {
        bridge_log("pg: pg_ctl stop failed: " + shown + " did not finish within " +
                   std::to_string(PG_CTL_STOP_LIMIT.count()) + "s — killed");
    } else if (result->signal) {
        bridge_log("pg: pg_ctl stop failed: " + shown + " exited " + exit_text({result->exit_code, result->signal}));
    } else if (result->exit_code != 0) {
        bridge_log("pg: pg_ctl stop failed: " + shown + " exited " + std::to_string(result->exit_code));
    }
}

std::expected<std::string, std::string> DbSupervision::wait_pid_gone(std::uint32_t pid, std::string_view manner) {
    const auto deadline = env_.now() + STOP_CONFIRM_FOR;
    while (env_.pid_alive(pid)) {
        if (env_.now() >= deadline) {
            std::string failure = "postgres pid " + std::to_string(pid) + " is STILL RUNNING after " +
                                  std::string(manner) + " — it will not stop";
            bridge_log("pg: " + failure);
            return std::unexpected(failure);
        }
        env_.sleep_for(STOP_CONFIRM_EVERY);
    }
    bridge_log("pg: stopped (pid " + std::to_string(pid) + ", " + std::string(manner) + ")");
    return "postgres pid " + std::to_string(pid) + " stopped (" + std::string(manner) + ")";
}

// ---- the status record ----

nlohmann::json DbSupervision::status_record(bool lifecycle_busy) {
    nlohmann::json record = supervision_fields();
    const std::uint16_t current_port = port();
    const auto pid = watch_pid();
    record["port"] = current_port != 0 ? nlohmann::json(current_port) : nlohmann::json(nullptr);
    record["pid"] = pid ? nlohmann::json(*pid) : nlohmann::json(nullptr);
    record["detail"] = nullptr;

    auto without_probe = [&] {
        if (lifecycle_busy) return "starting";
        return !pid || gave_up() ? "down" : "starting";
    };
    // A start that failed after the readiness bound is no longer "starting", even while the
    // watch tries again: the status says why the database is down.
    auto unless_start_failed = [&] {
        if (record["status"] != "starting") return;
        if (auto failure = start_failure()) {
            record["status"] = "down";
            record["detail"] = *failure;
        }
    };
    if (current_port == 0) {
        record["status"] = without_probe();
        unless_start_failed();
        return record;
    }
    std::optional<std::string> password;
    if (auto dir = env_.data_dir()) {
        if (auto stored = read_db_password(ClusterFiles{*dir}.password())) password = std::move(*stored);
    }
    auto outcome = probe_postgres(current_port, DB_NAME,
                                  password ? std::optional<std::string_view>(*password) : std::nullopt);
    switch (outcome.kind) {
        case ProbeOutcome::Kind::Accepting:
            record["status"] = "ok";
            break;
        case ProbeOutcome::Kind::NotYetAccepting:
            record["status"] = "starting";
            record["detail"] = outcome.text;
            break;
        case ProbeOutcome::Kind::Failed:
            record["status"] = outcome.text.starts_with("connect:") ? without_probe() : "down";
            record["detail"] = outcome.text;
            break;
    }
    unless_start_failed();
    return record;
}

// ---- the process-wide instance ----

DbSupervision& db_supervision() {
    static DbSupervision* instance = new DbSupervision(real_db_env());
    return *instance;
}

void set_db_event_handler(DbEventHandler handler) { db_supervision().set_event_handler(std::move(handler)); }
std::optional<std::uint32_t> db_watch_pid() { return db_supervision().watch_pid(); }
nlohmann::json db_supervision_fields() { return db_supervision().supervision_fields(); }
std::expected<std::string, std::string> stop_database() { return db_supervision().stop_database(); }

}  // namespace vantrel
