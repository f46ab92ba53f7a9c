// Supervision of the local backend (the sidecar): the program `vantrel-backend` beside this one,
// started with the local database's address and its output appended to the sidecar log, watched
// by the supervisor (supervision/supervisor.h) on the thread qv-sidecar-watch, restarted after
// every exit with a growing delay (2, 4, 8, 16, 16 s, or QV_SIDECAR_BACKOFF_MS; a run of 60 s or
// more starts the count again), given up after five restarts in a row (the give-up goes to one
// handler), stopped by killing its process tree, and restarted on request. Also its
// SupervisionRecord, which the bridge and the window report. Every event is logged in a
// "sidecar: " line.
//
// A stop that comes while the watch is starting the sidecar again is not missed: whichever of the
// two comes second stops the new process. A launch or restart that cannot start the sidecar says
// so to its caller.
//
// Threads and locks: each launch starts one watch thread; the handler runs on it, with no lock
// held. The supervisor keeps the restart count, the gave-up flag, the last exit and the give-up
// reason; the watch-ended flag is an atomic; the running child, the last database address, the
// watch slot and the handler each have a lock of their own, held only to read, take or replace
// the value; no code path holds two of them at once. restart_sidecar waits for the old watch to
// end; the watch never takes the local tier's lifecycle lock.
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

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "program/clock_and_threads.h"
#include "program/waitable_flag.h"
#include "supervision/supervisor.h"

namespace vantrel {

// The port check of the status: 127.0.0.1:SIDECAR_PORT (program/backend_contract.h) accepts a
// connection within this limit.
inline constexpr std::chrono::milliseconds SIDECAR_PORT_PROBE{750};
inline constexpr std::chrono::milliseconds SIDECAR_STOP_POLL{200};
inline constexpr std::chrono::seconds SIDECAR_STOP_LIMIT{5};
inline constexpr const char* SIDECAR_PROGRAM = "vantrel-backend";

// The delay before restart attempt `attempt` (1-based): QV_SIDECAR_BACKOFF_MS's value when it
// is an unsigned decimal number of milliseconds (an optional leading "+", nothing else but
// digits, fitting 64 bits; 0 means none), else restart_backoff(attempt).
std::chrono::milliseconds sidecar_backoff(std::uint32_t attempt, const std::optional<std::string>& setting);

// A give-up, as the handler receives it.
struct SidecarGiveUp {
    std::string reason;
    std::optional<std::string> last_exit;
    std::uint32_t restarts = 0;
};
using SidecarEventHandler = std::function<void(SidecarGiveUp)>;

// What the SupervisionRecord reports, as values.
struct SidecarStatus {
    bool gave_up = false;
    std::optional<std::string> last_exit;
    std::string log;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> reason;
    std::uint32_t restarts = 0;
    std::string_view status;  // "ok", "starting" or "down"
    bool supervised = false;
};

// The seams of supervision: where the program is, how it starts, killing, the port check, and
// (clock()) time, waiting and threads. The real one is used by the program; tests replace parts.
class SidecarEnv {
public:
    virtual ~SidecarEnv() = default;
    // `vantrel-backend` in the folder of this program's executable, when it exists there.
    virtual std::optional<std::filesystem::path> sidecar_path();
    // sidecar_command: the program with the sidecar's environment, output to the sidecar log.
    virtual std::expected<ChildProcess, std::string> start(const std::filesystem::path& program,
                                                           const std::optional<std::string>& database_url);
    virtual bool has_ended(ChildProcess& child);
    virtual void kill_tree(ChildProcess& child);
    virtual ClockAndThreads& clock();                      // real_clock_and_threads
    virtual std::optional<std::string> backoff_setting();  // QV_SIDECAR_BACKOFF_MS
    virtual bool port_open();  // 127.0.0.1:8752 accepts a connection within 750 ms
};

SidecarEnv& real_sidecar_env();

// The sidecar's environment on top of ours: QV_LOCAL_TIER, QV_SURFACE, AUTH_REQUIRED,
// QV_BACKEND_PORT, QV_SIDECAR_LOG and, with an address, QV_LOCAL_DATABASE_URL.
ProcessSpec sidecar_process_spec(const std::filesystem::path& program, const std::optional<std::string>& database_url);

class SidecarSupervision {
public:
    explicit SidecarSupervision(SidecarEnv& env) : env_(env), clock_(env.clock()), supervisor_(clock_) {}
    // Stops the sidecar and waits for the watches (the process-wide instance is never destroyed).
    ~SidecarSupervision();
    SidecarSupervision(const SidecarSupervision&) = delete;
    SidecarSupervision& operator=(const SidecarSupervision&) = delete;

    void set_event_handler(SidecarEventHandler handler);

    // Remembers the address, starts the sidecar and its watch. Every failure is also logged.
    std::expected<void, std::string> launch(std::optional<std::string> database_url);

    // Kills the running sidecar's process tree and confirms that it ended: "sidecar pid {} stopped",
    // "no sidecar was running", or the failure "sidecar pid {} is STILL RUNNING after {what the kill
    // did (kill_tree_manner)} — it will not stop".
    std::expected<std::string, std::string> stop();

    struct ReuseLastUrl {};
    using UrlChoice = std::variant<ReuseLastUrl, std::optional<std::string>>;
    // stop, wait for the old watch, reset the counters, launch. The failure is the stop's or the
    // launch's.
    std::expected<void, std::string> restart(UrlChoice url);

    // {"gaveUp","lastExit","log","pid","port","reason","restarts","status","supervised"}: "status"
    // is "ok" when 127.0.0.1:8752 accepts a connection within 750 ms, "starting" while a watched
    // sidecar or (`lifecycle_busy`, which the caller knows) a bring-up or restart of the local
    // tier is on its way, else "down". Blocks up to 750 ms for the port check; never fails.
    nlohmann::json status_record(bool lifecycle_busy);
    // The same facts with the port check's outcome given by the caller (who may have made it
    // without blocking); never blocks.
    SidecarStatus status(bool port_open, bool lifecycle_busy);

    std::uint32_t restarts() const { return supervisor_.restarts(); }
    std::optional<std::uint32_t> running_pid() const;

private:
    // The watch's hooks for one launch.
    class Backend;

    void gave_up(std::string reason, std::optional<std::string> last_exit);

    SidecarEnv& env_;
    ClockAndThreads& clock_;
    std::atomic<bool> watch_ended_{false};
    // Shared by the watches of successive launches: a stop ends whichever runs.
    std::shared_ptr<WaitableFlag> stop_ = std::make_shared<WaitableFlag>();
    mutable std::mutex running_mutex_;
    std::shared_ptr<ChildProcess> running_;
    std::mutex url_mutex_;
    std::optional<std::string> last_url_;
    std::mutex watch_mutex_;
    std::shared_ptr<Watch> watch_;  // the watch of the last launch
    std::mutex handler_mutex_;
    SidecarEventHandler handler_;
    // Declared last, so destroyed first: it waits for the watch threads while the rest still
    // stands.
    Supervisor supervisor_;
};

// The process-wide supervision, created on first use and never destroyed (a watch thread may
// outlive everything else).
SidecarSupervision& sidecar_supervision();

// Its operations under the names the rest of the program uses.
void set_sidecar_event_handler(SidecarEventHandler handler);
std::expected<void, std::string> launch_sidecar(std::optional<std::string> database_url);
std::expected<std::string, std::string> stop_sidecar();
std::expected<void, std::string> restart_sidecar(SidecarSupervision::UrlChoice url);
nlohmann::json sidecar_status_record(bool lifecycle_busy);
SidecarStatus sidecar_status(bool port_open, bool lifecycle_busy);

}  // namespace vantrel
