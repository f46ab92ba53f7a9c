// Supervision of the database server that this program started: a watch thread per started
// server (the supervisor of supervision/supervisor.h) waits on it, restarts it after an
// unexpected exit with a growing delay (2, 4, 8, 16, 16 s; a run of 60 s or more starts the
// count again) and gives up after five restarts in a row; its events go to one handler. What is
// the database's own are the hooks: a start counts as failed, like an exit, when the server does
// not answer within the readiness bound (it is then stopped); a new server is started only once
// the processes of the old one are gone, since PostgreSQL refuses to start while they hold its
// shared memory, and a start refused for that is tried again without being counted; and the
// "pg: " lines and the events. Also the orderly stop of the database (a started or an adopted
// server), the process-wide supervision state and the database's status record.
//
// Threads and locks: the watch runs on the thread qv-pg-watch and calls the event handler
// there, with no lock held, waiting for it to return. stop_database runs on its caller's thread
// (the exit step, or a restart under the lifecycle lock). The port is an atomic; the supervisor
// keeps the restart count, the gave-up flag, the last exit and the give-up reason; the failed
// start's text, the watch slot and the event handler each have a lock of their own, held only
// to copy, take or replace the value; no code path holds two of them at once. The watch never
// takes the lifecycle lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pg/cluster_files.h"
#include "platform/process.h"
#include "program/clock_and_threads.h"
#include "supervision/supervisor.h"

namespace vantrel {

// The watch started the server again on this port.
struct DbRestarted {
    std::uint16_t port = 0;
};
// The watch gave up; the database stays down until a restart on request.
struct DbGaveUp {
    std::string reason;
};
using DbEvent = std::variant<DbRestarted, DbGaveUp>;
using DbEventHandler = std::function<void(DbEvent)>;

inline constexpr std::chrono::seconds DB_STOP_GRACE{20};
inline constexpr std::chrono::milliseconds STOP_CONFIRM_EVERY{200};
inline constexpr std::chrono::seconds STOP_CONFIRM_FOR{5};
// pg_ctl's own wait ends after 60 s; this only keeps a hung pg_ctl from holding the stop.
inline constexpr std::chrono::seconds PG_CTL_STOP_LIMIT{120};
// How long after a server's exit the watch waits for the processes that it left (a backend of a
// server killed in crash recovery was seen to hold the shared memory for about 60 s); those
// still there then are killed, and a start that still finds the old shared memory in use counts
// as an exit.
inline constexpr std::chrono::seconds DB_LEFTOVER_LIMIT{120};
inline constexpr std::chrono::milliseconds DB_LEFTOVER_POLL{250};
// Between two starts that found the old server's shared memory still in use.
inline constexpr std::chrono::seconds DB_SHARED_MEMORY_RETRY{1};

// The seams of supervision: where the programs and the data are, the process table, the probe,
// and (clock()) time, waiting and threads. The real one is used by the program; tests replace
// parts.
class DbEnv {
public:
    virtual ~DbEnv() = default;
    virtual std::optional<std::filesystem::path> pg_bin_dir();  // find_pg_bin_dir
    virtual std::optional<std::filesystem::path> data_dir();    // app_data_dir
    virtual ClockAndThreads& clock();                           // real_clock_and_threads
    virtual bool pid_alive(std::uint32_t pid);
    virtual void kill_tree(std::uint32_t pid);
    // Nothing when the server on the port answers (it accepts a query on the maintenance
    // database, or refuses for another reason than not being ready yet); else the probe's text.
    virtual std::optional<std::string> probe_server(std::uint16_t port, const std::filesystem::path& pgdata);
    // The processes of a server of the cluster that still run (platform server_processes).
    virtual std::vector<std::uint32_t> server_processes(const std::filesystem::path& bin_dir,
                                                        const std::filesystem::path& pgdata);
};

DbEnv& real_db_env();

class DbSupervision {
public:
    explicit DbSupervision(DbEnv& env) : env_(env), clock_(env.clock()), supervisor_(clock_) {}
    DbSupervision(const DbSupervision&) = delete;
    DbSupervision& operator=(const DbSupervision&) = delete;

    DbEnv& env() { return env_; }

    std::uint16_t port() const { return port_.load(); }
    void store_port(std::uint16_t port) { port_.exchange(port); }

    void set_event_handler(DbEventHandler handler);
    // Calls the handler on this thread with no lock held; without a handler the event is dropped.
    void emit_event(DbEvent event);

    void record_gave_up(std::string reason);
    // For a restart on request: the count to 0, the gave-up flag and the reason cleared; the
    // last exit stays.
    void reset_after_give_up();

    std::uint32_t restarts() const { return supervisor_.restarts(); }
    bool gave_up() const { return supervisor_.gave_up(); }
    std::optional<std::string> last_exit() const { return supervisor_.last_exit(); }
    std::optional<std::string> reason() const { return supervisor_.reason(); }
    // Why the last start of the watched server failed ("not accepting connections after 120s:
    // PANIC: ..."); absent once a server answers, and for a new watch.
    std::optional<std::string> start_failure() const;
    // The pid of the server that the running watch waits on; absent without a watch.
    std::optional<std::uint32_t> watch_pid() const;
    // {"restarts", "gaveUp", "lastExit", "reason"}.
    nlohmann::json supervision_fields() const { return supervisor_.fields(); }

    // Puts a new watch for the started server into the slot and starts its thread, which then
    // owns the child. `log_offset`: the size of the server log before the server started, so
    // that its lines can be told from older ones. When the thread cannot start, the server is
    // killed and the error returned.
    std::expected<void, std::string> start_watch(ChildProcess child, std::filesystem::path bin_dir,
                                                 ClusterFiles files, std::uint16_t port, std::uint64_t log_offset);

    // True for the first call in the life of this object: the server log's path is named once
    // per run.
    bool first_mention_of_log() { return !log_mentioned_.exchange(true); }

    // Stops the database: with a watch, pg_ctl's fast stop, up to 20 s for the watch to end, then
    // the kill of the server's process tree; without one, the server named by postmaster.pid
    // (an adopted cluster). Then confirms every 200 ms for up to 5 s that the pid is gone.
    // Success says how ("postgres pid 42 stopped (fast shutdown)", "no database was running",
    // "no database data directory"); the failure is "postgres pid 42 is STILL RUNNING after ...".
    std::expected<std::string, std::string> stop_database();

    // The database's SupervisionRecord: {"detail", "gaveUp", "lastExit", "pid", "port", "reason",
    // "restarts", "status"}; probes the server when the port is known. `lifecycle_busy`: a
    // bring-up or restart is in progress. Blocks for up to a probe's limit.
    nlohmann::json status_record(bool lifecycle_busy);

private:
    // The watch's hooks for one started server and those that it starts after it.
    class Postmaster;

    void wait_for_old_server(const std::filesystem::path& bin_dir, const std::filesystem::path& pgdata,
                             std::chrono::steady_clock::time_point until, Watch& watch);
    void set_start_failure(std::optional<std::string> text);
    void end_watch(const Watch& watch) noexcept;
    void pg_ctl_stop();
    std::expected<std::string, std::string> wait_pid_gone(std::uint32_t pid, std::string_view manner);

    DbEnv& env_;
    ClockAndThreads& clock_;
    std::atomic<std::uint16_t> port_{0};
    mutable std::mutex start_failure_mutex_;
    std::optional<std::string> start_failure_;
    std::atomic<bool> log_mentioned_{false};
    mutable std::mutex slot_mutex_;
    std::shared_ptr<Watch> slot_;
    mutable std::mutex handler_mutex_;
    DbEventHandler handler_;
    // Declared last, so destroyed first: it waits for the watch threads while the rest still
    // stands (the process-wide instance is never destroyed).
    Supervisor supervisor_;
};

// The process-wide supervision of the database, created on first use and never destroyed (a
// watch thread may outlive everything else).
DbSupervision& db_supervision();

// The process-wide supervision's operations under the names the rest of the program uses.
void set_db_event_handler(DbEventHandler handler);
std::optional<std::uint32_t> db_watch_pid();
std::expected<std::string, std::string> stop_database();

}  // namespace vantrel
