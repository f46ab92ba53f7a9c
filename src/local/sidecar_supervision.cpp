/*
 * Starts the local backend found beside this executable, watches it on a supervisor thread and
 * reports its state. launch locates the program through SidecarEnv and starts it with
 * sidecar_process_spec's environment. It then stores the child under running_mutex_ and hands a
 * Watch and a Backend hook object to the Supervisor. The Backend's hooks log every exit and
 * restart, and on give-up call gave_up, which clears the running child and calls the handler. stop
 * sets the shared stop flag, kills the running child's tree and polls for its end. restart needs a
 * successful stop, then waits out the old watch before clearing the flag, resetting the counters
 * and launching again.
 */
#include "local/sidecar_supervision.h"

#include <algorithm>

#include "log/bridge_log.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/tcp_client.h"
#include "program/backend_contract.h"
#include "program/exit_text.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

// Built once at static initialization; the same text goes into the child's environment and into
// every log line, so the backend listens where port_open probes.
const std::string PORT_TEXT = std::to_string(SIDECAR_PORT);

std::string log_path_text() { return path_bytes(sidecar_log_path()); }

// Accepts an optional "+" followed by decimal digits only; an empty text, any other character or a
// value past 64 bits gives nullopt, and the caller falls back to the growing schedule. For example
// "+250" gives 250 ms, while "-5", "25a" and "+" give nullopt.
std::optional<std::chrono::milliseconds> backoff_override(const std::optional<std::string>& setting) {
    if (!setting) return std::nullopt;
    std::string_view text = *setting;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since value * 10 + digit fits only while value <= (UINT64_MAX
        // - digit) / 10; a 21-digit number stops here instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Far beyond any delay anyone means; kept within what the clock can add.
    constexpr std::uint64_t LONGEST = std::uint64_t{1} << 40;
    // 2^40 ms is 1,099,511,627,776 ms, about 35 years.
    return std::chrono::milliseconds(std::min(value, LONGEST));
}

}  // namespace

// A valid override replaces the whole schedule, so every attempt waits the same fixed delay, and
// "0" restarts with no delay.
std::chrono::milliseconds sidecar_backoff(std::uint32_t attempt, const std::optional<std::string>& setting) {
    if (auto fixed = backoff_override(setting)) return *fixed;
    return restart_backoff(attempt);
}

// ---- the real environment ----

std::optional<std::filesystem::path> SidecarEnv::sidecar_path() {
    // Gives nullopt when the executable's own path is unknown or has no parent folder, or when the
    // file system reports nothing at the sibling path.
    auto exe = current_executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    auto program = exe->parent_path() / SIDECAR_PROGRAM;
    if (!system_file_system().status(program)) return std::nullopt;
    return program;
}

ProcessSpec sidecar_process_spec(const std::filesystem::path& program, const std::optional<std::string>& database_url) {
    ProcessSpec spec;
    // argv carries only the program; every setting reaches the sidecar through the environment
    // variables below.
    spec.argv = {path_bytes(program)};
    spec.env_set = {
        {LOCAL_TIER_VARIABLE, "1"},
        {SURFACE_VARIABLE, "exe"},
        {AUTH_REQUIRED_VARIABLE, "0"},
        {BACKEND_PORT_VARIABLE, PORT_TEXT},
        {SIDECAR_LOG_VARIABLE, log_path_text()},
    };
    // Without an address the variable is left out entirely rather than set to empty.
    if (database_url) spec.env_set.emplace_back(DATABASE_URL_VARIABLE, *database_url);
    return spec;
}

std::expected<ChildProcess, std::string> SidecarEnv::start(const std::filesystem::path& program,
                                                           const std::optional<std::string>& database_url) {
    const auto spec = sidecar_process_spec(program, database_url);
    // Two handles, as the sidecar writes to both streams; the first opening moves a large log aside.
    LogFile out = open_sidecar_log();
    LogFile err = open_sidecar_log();
    // Both handles must have opened; if either failed, the child still starts, with both streams
    // discarded, so a log problem never keeps the backend from running.
    if (out && err) {
        bridge_log("sidecar: output -> " + log_path_text());
        return start_process(spec, StreamTarget::open_file(out.get()), StreamTarget::open_file(err.get()));
    }
    bridge_log("sidecar: could NOT open " + log_path_text() + " — output discarded, diagnostics unavailable");
    return start_process(spec, StreamTarget::null(), StreamTarget::null());
}

// A value from try_wait means the child has exited; stop polls this.
bool SidecarEnv::has_ended(ChildProcess& child) { return child.try_wait().has_value(); }

void SidecarEnv::kill_tree(ChildProcess& child) { child.kill_tree(); }

ClockAndThreads& SidecarEnv::clock() { return real_clock_and_threads(); }

std::optional<std::string> SidecarEnv::backoff_setting() { return env_text("QV_SIDECAR_BACKOFF_MS"); }

// Only proves that something accepted a TCP connection within 750 ms, not that it answers
// requests.
bool SidecarEnv::port_open() { return TcpClient::connect("127.0.0.1", SIDECAR_PORT, SIDECAR_PORT_PROBE).has_value(); }

SidecarEnv& real_sidecar_env() {
    // Function-local static, created on first use with thread-safe initialization.
    static SidecarEnv env;
    return env;
}

// ---- supervision ----

SidecarSupervision::~SidecarSupervision() { (void)stop(); }

void SidecarSupervision::set_event_handler(SidecarEventHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

// nullopt once stop or a give-up has cleared running_.
std::optional<std::uint32_t> SidecarSupervision::running_pid() const {
    std::lock_guard lock(running_mutex_);
    if (!running_) return std::nullopt;
    return static_cast<std::uint32_t>(running_->pid());
}

// ---- the watch ----

class SidecarSupervision::Backend : public SupervisedChild {
public:
    Backend(SidecarSupervision& owner, std::filesystem::path program, std::optional<std::string> database_url)
        : owner_(owner), program_(std::move(program)), database_url_(std::move(database_url)) {}

    // Blocks the watch thread until the child exits, turning its exit status into the text logged
    // and reported as lastExit.
    RunEnd await_end(ChildProcess& child, Watch&) override { return {exit_text(owner_.clock_.wait_child(child))}; }

    std::chrono::milliseconds backoff(std::uint32_t attempt) override {
        // The variable is read again on every attempt, so a change takes effect at the next
        // restart.
        return sidecar_backoff(attempt, owner_.env_.backoff_setting());
    }

    std::expected<ChildProcess, std::string> start() override { return owner_.env_.start(program_, database_url_); }

    // A stop that came while the new process was starting took the old pid: the new one is
    // stopped here, so that no sidecar outlives the stop.
    bool take_over(const std::shared_ptr<ChildProcess>& child, Watch& watch) override {
        {
            // The stop flag is checked and the child stored under the same lock stop uses to take
            // running_: either stop finds this child and kills it, or this code sees the stop and
            // kills it below.
            std::lock_guard lock(owner_.running_mutex_);
            if (!watch.stop_requested()) {
                owner_.running_ = child;
                return true;
            }
        }
        // The child is killed and waited for before returning, so no new sidecar is left running
        // after a stop.
        owner_.env_.kill_tree(*child);
        owner_.clock_.wait_child(*child);
        bridge_log("sidecar: stopped the restarted backend (pid " + std::to_string(child->pid()) +
                   ") — a stop was requested while it started");
        return false;
    }

    void exited_on_request() override { bridge_log("sidecar: exited after a requested stop"); }

    void counted(const RunEnd& end, long long ran, std::uint32_t attempt) override {
        bridge_log("sidecar: DIED (" + end.text + ") after " + std::to_string(ran) +
                   "s — the local backend on 127.0.0.1:" + PORT_TEXT + " is gone. Restart attempt " +
                   std::to_string(attempt) + "/" + LIMIT + ". Its own output is in " + log_path_text());
    }

    void give_up_after(const RunEnd& end, long long ran) override {
        bridge_log("sidecar: DIED (" + end.text + ") after " + std::to_string(ran) + "s, and all " + LIMIT +
                   " restarts are used — GIVING UP. The desktop tier has no backend and app data will not load. "
                   "Read " + log_path_text() + " for the reason it is exiting.");
        // RESTART_LIMIT + 1 because the first run and every restarted run have all exited; with a
        // limit of 5 the text reads 6 times.
        owner_.gave_up("the local backend exited " + std::to_string(RESTART_LIMIT + 1) + " times in a row (" +
                           end.text + ") and was restarted " + LIMIT + " times",
                       end.text);
    }

    void start_failed(const std::string& error) override {
        bridge_log("sidecar: restart failed to spawn: " + error);
    }

    void restart_attempt(std::uint32_t attempt) override {
        bridge_log("sidecar: restart attempt " + std::to_string(attempt) + "/" + LIMIT);
    }

    void give_up_without_child() override {
        bridge_log("sidecar: cannot start " + path_bytes(program_) + " at all — GIVING UP after " + LIMIT +
                   " attempts. The desktop tier has no backend. See " + log_path_text());
        // No run ended in this attempt, so the last exit recorded by the supervisor is reported.
        owner_.gave_up("the local backend could not be started again (" + path_bytes(program_) + ")",
                       owner_.supervisor_.last_exit());
    }

    void restarted(const ChildProcess& child, bool) override {
        bridge_log("sidecar: restarted on 127.0.0.1:" + PORT_TEXT + " (pid " + std::to_string(child.pid()) + ")");
    }

    // An atomic store, so status can read the flag from any thread without a lock.
    void watch_ended(Watch&) noexcept override { owner_.watch_ended_ = true; }

private:
    inline static const std::string LIMIT = std::to_string(RESTART_LIMIT);

    SidecarSupervision& owner_;
    const std::filesystem::path program_;
    const std::optional<std::string> database_url_;
};

// The address is recorded before anything can fail, so even a failed launch makes it the one that
// restart(ReuseLastUrl) reuses.
std::expected<void, std::string> SidecarSupervision::launch(std::optional<std::string> database_url) {
    {
        std::lock_guard lock(url_mutex_);
        last_url_ = database_url;
    }
    auto program = env_.sidecar_path();
    if (!program) {
        bridge_log("sidecar: vantrel-backend not bundled next to app — running FS/git bridge only");
        return std::unexpected("vantrel-backend not bundled next to app");
    }
    auto started = env_.start(*program, database_url);
    if (!started) {
        bridge_log("sidecar: failed to launch: " + started.error());
        return std::unexpected("failed to launch: " + started.error());
    }
    // Shared, because running_, the watch and stop each hold the same child.
    auto child = std::make_shared<ChildProcess>(std::move(*started));
    const auto pid = child->pid();
    {
        std::lock_guard lock(running_mutex_);
        // Published before the watch starts, so stop can still kill the process when the watch
        // thread cannot be created.
        running_ = child;
    }
    bridge_log("sidecar: launched " + program->string() + " on 127.0.0.1:" + PORT_TEXT + " (pid " +
               std::to_string(pid) + ")");

    auto watch = std::make_shared<Watch>(stop_, static_cast<std::uint32_t>(pid));
    auto backend = std::make_shared<Backend>(*this, *program, std::move(database_url));
    // The count goes on from the last launch's; a restart on request has set it to 0.
    if (auto thread = supervisor_.start_watch("qv-sidecar-watch", watch, child, std::move(backend),
                                              supervisor_.restarts());
        !thread) {
        // The launch still reports success: the process runs and is reachable, only its restarts
        // are lost, and watch_ keeps whatever watch it held before.
        bridge_log("sidecar: could not start its watch (" + thread.error() + ") — pid " + std::to_string(pid) +
                   " runs unsupervised");
        return {};
    }
    // A watch from an earlier launch is let go without waiting for it.
    std::lock_guard lock(watch_mutex_);
    watch_ = std::move(watch);
    return {};
}

// running_ is cleared and watch_ended_ set, so status then reports no pid, supervised false and,
// with the port closed and no busy lifecycle, "down". The handler is copied under its lock and
// called with no lock held, so it may call set_event_handler without deadlocking.
void SidecarSupervision::gave_up(std::string reason, std::optional<std::string> last_exit) {
    {
        std::lock_guard lock(running_mutex_);
        running_.reset();
    }
    supervisor_.record_gave_up(reason);
    watch_ended_ = true;
    SidecarEventHandler handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (handler) handler(SidecarGiveUp{std::move(reason), std::move(last_exit), supervisor_.restarts()});
}

std::expected<std::string, std::string> SidecarSupervision::stop() {
    // Set before taking the child, so a watch in the middle of a restart sees it in take_over,
    // whichever of the two gets the lock first.
    stop_->set();
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(running_mutex_);
        child = std::exchange(running_, nullptr);
    }
    // Not a failure: restart goes on to launch when nothing was running. The stop flag stays set
    // until restart clears it.
    if (!child) return "no sidecar was running";
    const std::string pid = std::to_string(child->pid());
    env_.kill_tree(*child);
    bridge_log("sidecar: stop requested (pid " + pid + ")");
    // With a 200 ms poll and a 5 s limit, about 25 checks are made before the failure is reported.
    const auto deadline = clock_.now() + SIDECAR_STOP_LIMIT;
    for (;;) {
        if (env_.has_ended(*child)) return "sidecar pid " + pid + " stopped";
        if (clock_.now() >= deadline) {
            std::string failure = "sidecar pid " + pid + " is STILL RUNNING after " + std::string(kill_tree_manner()) +
                                  " — it will not stop";
            bridge_log("sidecar: " + failure);
            return std::unexpected(failure);
        }
        clock_.sleep_for(SIDECAR_STOP_POLL);
    }
}

std::expected<void, std::string> SidecarSupervision::restart(UrlChoice url) {
    // A stop that could not end the old process aborts the restart, so two backends never contend
    // for the port.
    if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(watch_mutex_);
        watch = std::exchange(watch_, nullptr);
    }
    // It ends once it has seen the stop: its child is gone, and a delay it sleeps ends at the stop.
    if (watch) watch->ended().wait();
    stop_->clear();
    supervisor_.reset();
    watch_ended_ = false;
    std::optional<std::string> database_url;
    // ReuseLastUrl takes whatever the last launch recorded, nullopt included; an explicit choice,
    // nullopt included, replaces it.
    if (std::holds_alternative<ReuseLastUrl>(url)) {
        std::lock_guard lock(url_mutex_);
        database_url = last_url_;
    } else {
        database_url = std::get<std::optional<std::string>>(std::move(url));
    }
    bridge_log("sidecar: restarting on request");
    return launch(std::move(database_url));
}

// Example: port closed, pid 1234 stored and the watch still running gives "starting". After a
// give-up (pid cleared, watch ended) with no busy lifecycle it gives "down". An open port gives
// "ok" even with no pid.
SidecarStatus SidecarSupervision::status(bool port_open, bool lifecycle_busy) {
    SidecarStatus out;
    out.pid = running_pid();
    out.restarts = supervisor_.restarts();
    const bool ended = watch_ended_.load();
    out.supervised = out.pid.has_value() && !ended;
    out.status = "down";
    if (port_open) out.status = "ok";
    else if (out.supervised || lifecycle_busy) out.status = "starting";
    out.last_exit = supervisor_.last_exit();
    out.reason = supervisor_.reason();
    out.gave_up = supervisor_.gave_up();
    out.log = log_path_text();
    return out;
}

nlohmann::json SidecarSupervision::status_record(bool lifecycle_busy) {
    // The blocking port check runs here, before status takes any lock.
    const SidecarStatus s = status(env_.port_open(), lifecycle_busy);
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
    };
    return nlohmann::json{
        {"gaveUp", s.gave_up},
        {"lastExit", text_or_null(s.last_exit)},
        {"log", s.log},
        {"pid", s.pid ? nlohmann::json(*s.pid) : nlohmann::json(nullptr)},
        {"port", SIDECAR_PORT},
        {"reason", text_or_null(s.reason)},
        {"restarts", s.restarts},
        {"status", s.status},
        {"supervised", s.supervised},
    };
}

// ---- the process-wide instance ----

SidecarSupervision& sidecar_supervision() {
    // Allocated and never deleted, so its destructor, which stops the sidecar and waits for the
    // watch threads, never runs at exit while a watch thread may still use it.
    static SidecarSupervision* supervision = new SidecarSupervision(real_sidecar_env());
    return *supervision;
}

void set_sidecar_event_handler(SidecarEventHandler handler) { sidecar_supervision().set_event_handler(std::move(handler)); }

std::expected<void, std::string> launch_sidecar(std::optional<std::string> database_url) {
    return sidecar_supervision().launch(std::move(database_url));
}

std::expected<std::string, std::string> stop_sidecar() { return sidecar_supervision().stop(); }

std::expected<void, std::string> restart_sidecar(SidecarSupervision::UrlChoice url) {
    return sidecar_supervision().restart(std::move(url));
}

nlohmann::json sidecar_status_record(bool lifecycle_busy) { return sidecar_supervision().status_record(lifecycle_busy); }

SidecarStatus sidecar_status(bool port_open, bool lifecycle_busy) {
    return sidecar_supervision().status(port_open, lifecycle_busy);
}

}  // namespace vantrel
