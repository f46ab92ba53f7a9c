/*
 * Implements the real seams of DbEnv and the database supervision built on the Supervisor. DbEnv
 * forwards to the platform, path and probe helpers. DbSupervision keeps the port, the failed
 * start's text, the watch slot and the event handler. start_watch hands a started server to the
 * Supervisor together with a Postmaster, whose overridden hooks decide readiness, whether an exit
 * counts, what happens before each restart and what is logged; they report back through
 * set_start_failure, store_port, emit_event and end_watch. stop_database takes the watch out of
 * the slot, sets its stop flag, asks pg_ctl for a fast stop and then confirms by pid that the
 * server is gone.
 */
#include "pg/db_supervision.h"

#include <csignal>

#include "log/bridge_log.h"
#include "pg/cluster_files.h"
#include "pg/pg_programs.h"
#include "pg/postmaster.h"
#include "pg/server_log.h"
#include "pg/wire_probe.h"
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

// Joins the pids with ", " between them: {12, 34} gives "12, 34", and an empty vector gives an
// empty string.
std::string pid_list(const std::vector<std::uint32_t>& pids) {
    std::string list;
    for (auto pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return list;
}

// SIGINT asks the PostgreSQL server for a fast shutdown.
constexpr int FAST_SHUTDOWN_SIGNAL = SIGINT;

}  // namespace

// ---- DbEnv ----

std::optional<std::filesystem::path> DbEnv::pg_bin_dir() { return find_pg_bin_dir(); }
std::optional<std::filesystem::path> DbEnv::data_dir() { return app_data_dir(); }
ClockAndThreads& DbEnv::clock() { return real_clock_and_threads(); }
bool DbEnv::pid_alive(std::uint32_t pid) { return process_running(pid); }
void DbEnv::kill_tree(std::uint32_t pid) { kill_process_tree(pid); }

std::optional<std::string> DbEnv::probe_server(std::uint16_t port, const std::filesystem::path& pgdata) {
    std::optional<std::string> password;
    // The password file sits in the cluster directory, the parent of pgdata; when nothing is
    // stored the probe runs without a password.
    if (auto stored = read_db_password(ClusterFiles{pgdata.parent_path()}.password())) password = std::move(*stored);
    auto outcome = probe_postgres(port, MAINTENANCE_DB,
                                  password ? std::optional<std::string_view>(*password) : std::nullopt, {}, clock());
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
    // Reached only for a kind outside the three enumerators; its text then counts as "not ready".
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

void DbSupervision::set_event_handler(DbEventHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

// The handler is copied under the lock and called after it is released, so a handler that itself
// calls set_event_handler cannot deadlock, and a replacement does not affect a call already
// running.
void DbSupervision::emit_event(DbEvent event) {
    DbEventHandler handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (handler) handler(std::move(event));
}

void DbSupervision::record_gave_up(std::string reason) { supervisor_.record_gave_up(std::move(reason)); }

void DbSupervision::reset_after_give_up() {
    supervisor_.reset();
    // Clearing the failed start's text as well keeps status_record from reporting an old failure
    // as "down" after the restart on request.
    set_start_failure(std::nullopt);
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

// ---- the watch ----

class DbSupervision::Postmaster : public SupervisedChild {
public:
    // leftovers_until_ starts one DB_LEFTOVER_LIMIT from now, so that a start refused for the old
    // shared memory soon after the bring-up is not counted; address_ is used only in log lines.
    Postmaster(DbSupervision& owner, std::filesystem::path bin_dir, ClusterFiles files, std::uint16_t port,
               std::uint64_t log_offset)
        : owner_(owner),
          clock_(owner.clock_),
          bin_dir_(std::move(bin_dir)),
          files_(std::move(files)),
          port_(port),
          address_("127.0.0.1:" + std::to_string(port)),
          log_offset_(log_offset),
          leftovers_until_(clock_.now() + DB_LEFTOVER_LIMIT) {}

    // Turns one run into the RunEnd that the Supervisor judges: the text of the exit, and whether
    // the server never became ready; exited_unready_ is kept for counts(), which is given only the
    // RunEnd.
    RunEnd await_end(ChildProcess& child, Watch& watch) override {
        StartEnd start = await_start(child, watch);
        exited_unready_ = start.kind == StartEnd::Kind::Exited;
        if (start.kind == StartEnd::Kind::Answers) {
            owner_.set_start_failure(std::nullopt);
            // The bring-up stores the port of its own server; after it gave up waiting, the
            // status still has to probe a server that the watch got going.
            if (restarted_) owner_.store_port(port_);
        }
        // A server that never answered is killed with its process tree and reaped here, and the
        // run ends with never_ready set and the readiness text as its reason.
        if (start.kind == StartEnd::Kind::NoAnswer) {
            owner_.set_start_failure(start.text);
            child.kill_tree();
            clock_.wait_child(child);
            return {start.text, true};
        }
        // For Answers and StopRequested the run lasts until the server exits; an Exited start
        // already carries its reaped exit, so it is not waited for again.
        if (start.kind != StartEnd::Kind::Exited) start.exit = clock_.wait_child(child);
        return {exit_text(start.exit), false};
    }

    // A server that exited before it answered because the old server's shared memory is still in
    // use has not failed: it is started again once the old server's processes are gone.
    bool counts(const RunEnd&) override {
        // Counted unless all three hold: the server exited before it answered, the leftover
        // deadline has not passed, and the log since log_offset_ shows the old shared memory in
        // use.
        if (!exited_unready_ || clock_.now() >= leftovers_until_ || !old_shared_memory_in_use(files_.log(), log_offset_))
            return true;
        bridge_log("pg: the new server refused to start: the old server's shared memory is still in use — waiting "
                   "for the old server's processes to end; not counted as an exit");
        return false;
    }

    std::chrono::milliseconds retry_pause() override { return DB_SHARED_MEMORY_RETRY; }

    void before_start(Watch& watch) override { owner_.wait_for_old_server(bin_dir_, files_.pgdata(), leftovers_until_, watch); }

    std::expected<ChildProcess, std::string> start() override {
        // The log's size is taken before the spawn, so last_fatal_line and
        // old_shared_memory_in_use read only this server's lines.
        log_offset_ = server_log_size(files_.log());
        return spawn_postmaster(bin_dir_, files_, port_);
    }

    // With no stop requested the new child is kept and true is returned; when a stop is already
    // pending, the child is shut down and reaped here and false is returned.
    bool take_over(const std::shared_ptr<ChildProcess>& child, Watch& watch) override {
        if (!watch.stop_requested()) return true;
        // The stop's pg_ctl may have run before this server wrote its pid file, and would then
        // have missed it: ask it for the fast shutdown ourselves.
        child->kill(FAST_SHUTDOWN_SIGNAL);
        clock_.wait_child(*child);
        return false;
    }

    void exited_on_request() override { bridge_log("pg: postmaster exited after a requested stop"); }

    void counted(const RunEnd& end, long long ran, std::uint32_t attempt) override {
        bridge_log("pg: postmaster " + what(end, ran) + " — restart attempt " + count_text(attempt) + "/" +
                   count_text(RESTART_LIMIT));
        // Each counted exit opens a fresh leftover window, so the next start again has the full
        // DB_LEFTOVER_LIMIT to wait for the processes that this server left.
        leftovers_until_ = clock_.now() + DB_LEFTOVER_LIMIT;
    }

    void give_up_after(const RunEnd& end, long long ran) override {
        bridge_log("pg: postmaster " + what(end, ran) + ", and all " + count_text(RESTART_LIMIT) +
                   " restarts are used — leaving it DOWN. See " + std::string(ClusterFiles::LOG_NAME) + ".");
        // With a restart limit of N the reason says N + 1 failures in a row and N restarts, and it
        // names which kind the last run ended with.
        give_up(std::string(end.never_ready ? "the database did not start " : "the database exited ") +
                count_text(RESTART_LIMIT + 1) + " times in a row (" + end.text + ") and was restarted " +
                count_text(RESTART_LIMIT) + " times");
    }

    void start_failed(const std::string& error) override { bridge_log("pg: restart failed: " + error); }

    void restart_attempt(std::uint32_t attempt) override {
        bridge_log("pg: restart attempt " + count_text(attempt) + "/" + count_text(RESTART_LIMIT));
    }

    void give_up_without_child() override {
        give_up("the database could not be started again (see " + std::string(ClusterFiles::LOG_NAME) + ")");
    }

    void restarted(const ChildProcess&, bool announce) override {
        // Marks the child as one this watch started, so that await_end stores its port once it
        // answers.
        restarted_ = true;
        bridge_log("pg: postmaster restarted on " + address_);
        if (announce) owner_.emit_event(DbRestarted{port_});
    }

    void watch_ended(Watch& watch) noexcept override { owner_.end_watch(watch); }

private:
    // How a server's start ended: it answers, it exited, it was asked to stop, or it did not
    // answer within the readiness bound (`text` says why).
    struct StartEnd {
        enum class Kind { Answers, Exited, StopRequested, NoAnswer };
        Kind kind;
        ProcessExit exit;
        std::string text;
    };

    // The checks run in a fixed order: a child that has exited is reported as Exited even when a
    // stop is pending, the stop comes before the probe, and the readiness bound is checked only
    // after a failed probe, so a server that answers late is still accepted.
    StartEnd await_start(ChildProcess& child, Watch& watch) {
        using Kind = StartEnd::Kind;
        const auto began = clock_.now();
        for (;;) {
            if (child.try_wait()) return {Kind::Exited, clock_.wait_child(child), {}};
            if (watch.stop_requested()) return {Kind::StopRequested, {}, {}};
            auto not_ready = owner_.env_.probe_server(port_, files_.pgdata());
            if (!not_ready) return {Kind::Answers, {}, {}};
            if (clock_.now() - began >= READY_LIMIT) {
                // The probe only says "in recovery"; the log says why it never ends (a full disk,
                // for one, makes PostgreSQL start its recovery again and again without exiting).
                auto why = last_fatal_line(files_.log(), log_offset_);
                // The reason prefers the server's last fatal log line since log_offset_ and falls
                // back to the probe's text, e.g. "not accepting connections after 60s: PANIC:
                // ...".
                return {Kind::NoAnswer, {},
                        "not accepting connections after " + std::to_string(READY_LIMIT.count()) + "s: " +
                            why.value_or(*not_ready)};
            }
            (void)clock_.sleep_unless_set(READY_POLL, watch.stop());
        }
    }

    // Example: a run that exited with "exit code 1" after 42 s gives "exited unexpectedly (exit
    // code 1) after 42s".
    static std::string what(const RunEnd& end, long long ran) {
        if (end.never_ready)
            return "did not start (" + end.text + ") and was stopped after " + std::to_string(ran) + "s";
        return "exited unexpectedly (" + end.text + ") after " + std::to_string(ran) + "s";
    }

    void give_up(std::string reason) {
        // Recorded before the event is emitted, so a handler that reads gave_up() or reason()
        // already sees the give-up.
        owner_.record_gave_up(reason);
        owner_.emit_event(DbGaveUp{std::move(reason)});
    }

    DbSupervision& owner_;
    ClockAndThreads& clock_;
    const std::filesystem::path bin_dir_;
    const ClusterFiles files_;
    const std::uint16_t port_;
    const std::string address_;
    std::uint64_t log_offset_;  // where the current server's lines begin in the log
    // Until then a start refused for the old server's shared memory is tried again without
    // being counted: the bound of the wait for the old server's processes.
    std::chrono::steady_clock::time_point leftovers_until_;
    bool exited_unready_ = false;  // the last run ended by an exit before the server answered
    bool restarted_ = false;       // the child is one that this watch started
};

std::expected<void, std::string> DbSupervision::start_watch(ChildProcess child, std::filesystem::path bin_dir,
                                                            ClusterFiles files, std::uint16_t port,
                                                            std::uint64_t log_offset) {
    // The watch gets a fresh stop flag and the pid of the server it waits on.
    auto watch = std::make_shared<Watch>(std::make_shared<WaitableFlag>(), static_cast<std::uint32_t>(child.pid()));
    set_start_failure(std::nullopt);
    // Shared so that the child is still ours to stop when the thread cannot be started.
    auto server = std::make_shared<ChildProcess>(std::move(child));
    {
        std::lock_guard lock(slot_mutex_);
        // The slot is filled before the thread starts, so a stop_database running at the same time
        // finds this watch and stops it.
        slot_ = watch;
    }
    auto supervised = std::make_shared<Postmaster>(*this, std::move(bin_dir), std::move(files), port, log_offset);
    auto started = supervisor_.start_watch("qv-pg-watch", watch, server, std::move(supervised), 0);
    if (!started) {
        // On failure the slot is cleared only if it still holds this watch; the server is then
        // killed and reaped here, since no thread will own it.
        end_watch(*watch);
        server->kill(KILL_SIGNAL);
        server->wait();
        return std::unexpected("cannot start the watch thread: " + started.error());
    }
    return {};
}

// Returns at once when no process of the old server is left; otherwise polls until they are gone,
// a stop is requested, or `until` passes, at which point the leftovers are killed.
void DbSupervision::wait_for_old_server(const std::filesystem::path& bin_dir, const std::filesystem::path& pgdata,
                                        std::chrono::steady_clock::time_point until, Watch& watch) {
    auto left = env_.server_processes(bin_dir, pgdata);
    if (left.empty()) return;
    const auto began = clock_.now();
    // The limit is logged in whole seconds, rounded up and never below 0: 119.2 s left shows as
    // 120, and a deadline already past shows as 0.
    const auto limit = std::chrono::ceil<std::chrono::seconds>(until - began).count();
    bridge_log("pg: the old server's processes (pid " + pid_list(left) + ") still run — waiting up to " +
               std::to_string(std::max<long long>(limit, 0)) + "s for them to end before starting it again");
    for (;;) {
        if (watch.stop_requested()) return;
        if (clock_.now() >= until) {
            bridge_log("pg: the old server's processes (pid " + pid_list(left) + ") are still there — killing them");
            for (auto pid : left) env_.kill_tree(pid);
            const auto deadline = clock_.now() + STOP_CONFIRM_FOR;
            // After the kills it waits at most STOP_CONFIRM_FOR for the processes to disappear and
            // returns even if some remain; a start that is then refused for the shared memory
            // counts, since the leftover deadline has passed.
            while (!env_.server_processes(bin_dir, pgdata).empty() && clock_.now() < deadline)
                (void)clock_.sleep_unless_set(DB_LEFTOVER_POLL, watch.stop());
            return;
        }
        (void)clock_.sleep_unless_set(DB_LEFTOVER_POLL, watch.stop());
        left = env_.server_processes(bin_dir, pgdata);
        if (left.empty()) {
            bridge_log("pg: the old server's processes ended after " + seconds_one_decimal(clock_.now() - began) + "s");
            return;
        }
    }
}

void DbSupervision::end_watch(const Watch& watch) noexcept {
    // Only our own record: a new bring-up may already have put its watch there.
    std::lock_guard lock(slot_mutex_);
    // The watch is matched by address, so a finished watch cannot clear the record of a newer one.
    if (slot_.get() == &watch) slot_.reset();
}

// ---- stop ----

std::expected<std::string, std::string> DbSupervision::stop_database() {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(slot_mutex_);
        // Taking the watch out of the slot means a second stop or a status record sees no watch
        // while this stop runs.
        watch = std::move(slot_);
        slot_.reset();
    }
    if (watch) {
        // The flag is set before pg_ctl runs, so the watch's polls and sleeps see the stop and do
        // not treat the exit as a crash to restart.
        watch->stop().set();
        pg_ctl_stop();
        std::string manner = "fast shutdown";
        // Only the watch thread's end counts as the stop's end; if it has not ended within the
        // grace period, the server's process tree is killed by pid.
        if (!clock_.wait_until_set(watch->ended(), DB_STOP_GRACE)) {
            bridge_log("pg: did not exit within the grace period — killing by pid");
            env_.kill_tree(watch->pid());
            manner = "killed after the grace period";
        }
        // Read after the wait: a restart that raced with the stop has put its server's pid here.
        return wait_pid_gone(watch->pid(), manner);
    }

    auto dir = env_.data_dir();
    if (!dir) return "no database data directory";
    // No watch: a server named by the pid file is an adopted one; a missing or unreadable file, a
    // pid that cannot be parsed, or a pid no longer alive all mean nothing was running.
    auto text = read_private_file(ClusterFiles{*dir}.pid_file(), 64 * 1024);
    if (!text) return "no database was running";
    auto pid = parse_pid_file_text(*text);
    if (!pid || !env_.pid_alive(*pid)) return "no database was running";
    bridge_log("pg: stopping a cluster this process ADOPTED (postmaster pid " + std::to_string(*pid) +
               ") — it holds the instance lock, so the cluster is its to stop");
    pg_ctl_stop();
    return wait_pid_gone(*pid, "fast shutdown of an adopted cluster");
}

// Runs "pg_ctl -D <pgdata> -m fast -w stop" with a time bound; every failure is only logged,
// because the callers confirm the stop by pid afterwards.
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

// Polls every STOP_CONFIRM_EVERY until the pid is gone or STOP_CONFIRM_FOR has passed; with 200 ms
// and 5 s that is about 25 checks before the failure is returned.
std::expected<std::string, std::string> DbSupervision::wait_pid_gone(std::uint32_t pid, std::string_view manner) {
    const auto deadline = clock_.now() + STOP_CONFIRM_FOR;
    while (env_.pid_alive(pid)) {
        if (clock_.now() >= deadline) {
            std::string failure = "postgres pid " + std::to_string(pid) + " is STILL RUNNING after " +
                                  std::string(manner) + " — it will not stop";
            bridge_log("pg: " + failure);
            return std::unexpected(failure);
        }
        clock_.sleep_for(STOP_CONFIRM_EVERY);
    }
    bridge_log("pg: stopped (pid " + std::to_string(pid) + ", " + std::string(manner) + ")");
    return "postgres pid " + std::to_string(pid) + " stopped (" + std::string(manner) + ")";
}

// ---- the status record ----

nlohmann::json DbSupervision::status_record(bool lifecycle_busy) {
    nlohmann::json record = supervision_fields();
    const std::uint16_t current_port = port();
    const auto pid = watch_pid();
    // A port of 0 means no server's port is known yet, and shows as null.
    record["port"] = current_port != 0 ? nlohmann::json(current_port) : nlohmann::json(nullptr);
    record["pid"] = pid ? nlohmann::json(*pid) : nlohmann::json(nullptr);
    record["detail"] = nullptr;

    // The status used when there is no probe answer: "starting" while a bring-up or restart runs,
    // else "down" without a watch or after the give-up, else "starting".
    auto without_probe = [&] {
        if (lifecycle_busy) return "starting";
        return !pid || gave_up() ? "down" : "starting";
    };
    // A start that failed after the readiness bound is no longer "starting", even while the
    // watch tries again: the status says why the database is down.
    auto unless_start_failed = [&] {
        // The check reads the status already set, so "ok" and a probed "down" are never
        // overridden.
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
    // The status probe uses DB_NAME, while the watch's readiness probe uses MAINTENANCE_DB.
    auto outcome = probe_postgres(current_port, DB_NAME,
                                  password ? std::optional<std::string_view>(*password) : std::nullopt, {}, clock_);
    switch (outcome.kind) {
        case ProbeOutcome::Kind::Accepting:
            record["status"] = "ok";
            break;
        case ProbeOutcome::Kind::NotYetAccepting:
            record["status"] = "starting";
            record["detail"] = outcome.text;
            break;
        case ProbeOutcome::Kind::Failed:
            // A failure to connect means no server is listening, so the status falls back to the
            // watch's state; any other refusal means the server is up but unusable, and shows as
            // "down" with the probe's text.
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
std::expected<std::string, std::string> stop_database() { return db_supervision().stop_database(); }

}  // namespace vantrel
