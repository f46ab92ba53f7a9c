#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os_error.h"
#include "platform/path_list.h"
#include "platform/process_tree.h"
#include "platform/unique_fd-posix.h"
#include "platform/waited_children.h"

extern char** environ;

namespace vantrel {

namespace {

// The child's environment: ours, with the spec's removals and replacements applied.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](std::string_view name) {
        for (const auto& n : spec.env_unset)
            if (n == name) return true;
        for (const auto& prefix : spec.env_unset_prefixes)
            if (name.starts_with(prefix)) return true;
        for (const auto& kv : spec.env_set)
            if (kv.first == name) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p) {
        std::string_view entry(*p);
        if (!overridden(name_of(entry))) env.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.env_set) {
        bool unset_too = false;
        for (const auto& n : spec.env_unset) unset_too = unset_too || n == name;
        if (!unset_too) env.push_back(name + "=" + value);
    }
    // A relative entry would have the child, and whatever it starts, find programs in its working
    // folder: for git, the granted folder, where callers can write.
    constexpr std::string_view path_prefix = "PATH=";
    std::erase_if(env, [&](std::string& entry) {
        if (!entry.starts_with(path_prefix)) return false;
        auto kept = child_path_value(std::string_view(entry).substr(path_prefix.size()));
        if (!kept) return true;
        entry = std::string(path_prefix) + *kept;
        return false;
    });
    return env;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env)
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// Resolves the program the way execvp would, but in the parent and against the child's PATH (its
// absolute entries: the child gets no other), so a missing program is a start failure with its
// own error rather than a child exiting 127. A path in argv[0] is the caller's own choice and
// used as it stands.
std::expected<std::string, int> resolve_program(const ProcessSpec& spec, const std::vector<std::string>& env) {
    if (spec.argv.empty() || spec.argv[0].empty()) return std::unexpected(ENOENT);
    const std::string& name = spec.argv[0];
    if (name.find('/') != std::string::npos) {
        // A relative path given to posix_spawn is found from the child's working folder, which
        // the child enters before it starts the program.
        if (name[0] != '/' && spec.cwd && !spec.working_folder) return (*spec.cwd / name).string();
        return name;
    }
    int failure = ENOENT;
    for (const auto& folder : program_search_folders(env_lookup(env, "PATH").value_or("/bin:/usr/bin"))) {
        const auto candidate = std::filesystem::path(folder) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        failure = EACCES;
    }
    return std::unexpected(failure);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn attributes and file actions with RAII, so every exit path frees them.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts a session of its own (so it has no controlling terminal to prompt on, and
// its whole process group can be killed), with default signal handling and an empty signal
// mask whatever the bridge's threads use, and with no descriptor beyond 0-2 inherited.
void common_setup(SpawnSetup& s, const ProcessSpec& spec) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (spec.working_folder)
        posix_spawn_file_actions_addfchdir_np(&s.actions, static_cast<int>(spec.working_folder->handle()));
    else if (spec.cwd)
        posix_spawn_file_actions_addchdir_np(&s.actions, spec.cwd->c_str());
}

// What a start needs, worked out before it: the program found, the arguments and environment.
struct Launch {
    std::string program;
    std::vector<std::string> args, env;
};

std::expected<Launch, std::string> prepare_launch(const ProcessSpec& spec) {
    Launch launch{{}, spec.argv, child_environment(spec)};
    auto program = resolve_program(spec, launch.env);
    if (!program) return std::unexpected(os_error_text(program.error()));
    launch.program = std::move(*program);
    return launch;
}

std::expected<pid_t, std::string> launch_prepared(Launch& launch, SpawnSetup& setup) {
    // Last of the file actions: the standard streams are in place by now.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    auto argv = c_strings(launch.args);
    auto envp = c_strings(launch.env);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error_text(rc));
    return pid;
}

std::expected<pid_t, std::string> spawn(const ProcessSpec& spec, SpawnSetup& setup) {
    auto launch = prepare_launch(spec);
    if (!launch) return std::unexpected(launch.error());
    return launch_prepared(*launch, setup);
}

struct WaitOutcome {
    int exit_code = -1;
    std::optional<int> signal;
};

WaitOutcome decode_status(int status) {
    WaitOutcome w;
    if (WIFEXITED(status)) {
        w.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        w.signal = WTERMSIG(status);
    }
    return w;
}

// Blocking wait; ECHILD (someone else reaped it, or SIGCHLD is ignored) gives an unknown end.
WaitOutcome wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno == EINTR) continue;
        return {};
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

// Reads what is available now; false at end of file or on a read error.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// The pipes that carry the child's standard output and error: our ends non-blocking, the
// child's ends blocking as usual.
struct OutputPipes {
    Fd out_read, out_write, err_read, err_write;
};

std::expected<OutputPipes, std::string> open_output_pipes() {
    OutputPipes pipes;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
    pipes.out_read = Fd(ends[0]);
    pipes.out_write = Fd(ends[1]);
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(os_error_text(errno));
    pipes.err_read = Fd(ends[0]);
    pipes.err_write = Fd(ends[1]);
    ::fcntl(pipes.out_write.get(), F_SETFL, 0);
    ::fcntl(pipes.err_write.get(), F_SETFL, 0);
    return pipes;
}

// A child of run_process while it runs, with what it has written so far.
struct RunningChild {
    pid_t pid = -1;
    Fd out_read, err_read;
    // Watching the child's exit as well as the pipes keeps us from waiting on a descendant that
    // went on holding them (a server started in the background, for instance). Without a pidfd
    // (an older kernel) the child is looked at now and then instead.
    Fd pidfd;
    bool out_open = true, err_open = true;
};

using RunClock = std::chrono::steady_clock;

// How long the next look at the child may wait, in milliseconds (-1: until something happens);
// none once `until` has passed.
std::optional<int> next_wait(const RunningChild& child, bool looking_for_stop, std::optional<RunClock::time_point> until) {
    int timeout_ms = -1;
    if (child.pidfd.get() < 0) timeout_ms = 20;
    if (looking_for_stop)
        timeout_ms = timeout_ms < 0 ? static_cast<int>(RUN_STOP_LOOK.count())
                                    : std::min(timeout_ms, static_cast<int>(RUN_STOP_LOOK.count()));
    if (!until) return timeout_ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - RunClock::now());
    if (left.count() <= 0) return std::nullopt;
    long long cap = timeout_ms < 0 ? (1LL << 30) : timeout_ms;
    return static_cast<int>(std::min<long long>(left.count(), cap));
}

// Waits up to `timeout_ms` for output or the child's end and reads what came; true once the
// child has ended, or can no longer be watched.
bool watch_once(RunningChild& child, int timeout_ms, ProcessResult& result) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (child.out_open) {
        out_index = static_cast<int>(n);
        fds[n++] = {child.out_read.get(), POLLIN, 0};
    }
    if (child.err_open) {
        err_index = static_cast<int>(n);
        fds[n++] = {child.err_read.get(), POLLIN, 0};
    }
    if (child.pidfd.get() >= 0) {
        pid_index = static_cast<int>(n);
        fds[n++] = {child.pidfd.get(), POLLIN, 0};
    }
    if (::poll(fds, n, timeout_ms) < 0) return errno != EINTR;
    if (out_index >= 0 && fds[out_index].revents) child.out_open = drain(child.out_read.get(), result.out);
    if (err_index >= 0 && fds[err_index].revents) child.err_open = drain(child.err_read.get(), result.err);
    bool ended = pid_index >= 0 && fds[pid_index].revents;
    if (child.pidfd.get() < 0) {
        // Looked at, not reaped: the child leaves the registry of waited children first.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        ended = (r == 0 && info.si_pid == child.pid) || (r < 0 && errno != EINTR);
    }
    return ended;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec,
                                                      std::optional<std::chrono::milliseconds> time_limit,
                                                      const std::function<bool()>& stop_requested) {
    auto pipes = open_output_pipes();
    if (!pipes) return std::unexpected(pipes.error());
    SpawnSetup setup;
    common_setup(setup, spec);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, pipes->out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, pipes->err_write.get(), 2);
    auto launch = prepare_launch(spec);
    if (!launch) return std::unexpected(launch.error());
    auto started = waited_children().start(spec.argv[0], [&]() -> std::expected<std::uint32_t, std::string> {
        auto pid = launch_prepared(*launch, setup);
        if (!pid) return std::unexpected(pid.error());
        return static_cast<std::uint32_t>(*pid);
    });
    if (!started) return std::unexpected(started.error());
    const auto pid = static_cast<pid_t>(*started);
    pipes->out_write.reset();
    pipes->err_write.reset();
    RunningChild child{pid, std::move(pipes->out_read), std::move(pipes->err_read), Fd(open_pidfd(pid))};

    const auto deadline = time_limit ? std::optional(RunClock::now() + *time_limit) : std::nullopt;
    std::optional<RunClock::time_point> stop_deadline;  // once the child was asked to end
    ProcessResult result;
    bool out_of_time = false;
    for (bool ended = false; !ended;) {
        if (stop_requested && !result.stopped && stop_requested()) {
            // As a Ctrl-C in a terminal would, to the whole group: initdb, for one, then removes
            // what it made and takes its own server down with it.
            ::kill(-pid, SIGTERM);
            result.stopped = true;
            stop_deadline = RunClock::now() + RUN_STOP_GRACE;
        }
        auto until = deadline;
        if (stop_deadline) until = std::min(until.value_or(RunClock::time_point::max()), *stop_deadline);
        auto wait = next_wait(child, stop_requested && !result.stopped, until);
        if (!wait) {
            out_of_time = true;
            break;
        }
        ended = watch_once(child, *wait, result);
    }
    if (out_of_time) {
        result.timed_out = !result.stopped;
        // The child leads its own process group: take its descendants down with it. It has not
        // been reaped yet, so the group id cannot have been reused.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    } else {
        // Whatever the child wrote before it ended is still in the pipes.
        if (child.out_open) drain(child.out_read.get(), result.out);
        if (child.err_open) drain(child.err_read.get(), result.err);
    }
    waited_children().ended(static_cast<std::uint32_t>(pid));
    WaitOutcome end = wait_child(pid);
    result.exit_code = end.exit_code;
    result.signal = end.signal;
    return result;
}

std::vector<std::string> end_waited_children(std::chrono::milliseconds grace) {
    auto& children = waited_children();
    // First a request to end, as an interrupted command line gets: git removes its lock files on
    // the way out. To the tree, for children that left the group, and to the group, for members
    // whose parent has ended.
    const auto listed = children.close([](const WaitedChild& child) {
        signal_process_tree(child.pid, SIGTERM);
        ::kill(-static_cast<pid_t>(child.pid), SIGTERM);
    });
    std::vector<std::string> programs;
    for (const auto& child : listed) programs.push_back(child.program);
    if (listed.empty() || children.wait_until_none(std::chrono::steady_clock::now() + grace)) return programs;
    children.each_listed([](const WaitedChild& child) {
        kill_process_tree(child.pid);
        ::kill(-static_cast<pid_t>(child.pid), SIGKILL);
    });
    // Killed, they end at once; their runs then take them off the list, and the keeper forgets
    // their groups before the program ends.
    children.wait_until_none(std::chrono::steady_clock::now() + grace);
    return programs;
}

std::expected<int, std::string> spawn_detached(const ProcessSpec& spec) {
    SpawnSetup setup;
    common_setup(setup, spec);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = spawn(spec, setup);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    // Nobody waits for a detached child, so a thread of its own does, leaving no zombie.
    try {
        std::thread([pid] { wait_child(pid); }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child still runs; it stays a zombie after it ends until we exit.
    }
    return pid;
}

namespace {

void add_stream(SpawnSetup& setup, int fd, const StreamTarget& target) {
    switch (target.kind) {
        case StreamTarget::Kind::Null:
            posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
            break;
        case StreamTarget::Kind::Inherit:
            break;
        case StreamTarget::Kind::AppendFile:
            posix_spawn_file_actions_addopen(&setup.actions, fd, target.file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
            break;
        case StreamTarget::Kind::OpenFile:
            // The child gets its own copy of the descriptor; ours stays close-on-exec.
            if (target.stream) posix_spawn_file_actions_adddup2(&setup.actions, ::fileno(target.stream), fd);
            else posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
            break;
    }
}

ProcessExit exit_of(const WaitOutcome& w) { return ProcessExit{w.exit_code, w.signal}; }

}  // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    Fd pidfd;
    std::mutex mutex;  // guards reaped/exit; held while reaping and while signalling
    bool reaped = false;
    ProcessExit exit;

    // Reaps the child if it has ended; call with the mutex held.
    bool reap_if_ended() {
        if (reaped) return true;
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped = true;
        exit = r == pid ? exit_of(decode_status(status)) : ProcessExit{};
        return true;
    }

    ~State() {
        if (reaped) return;
        // Nobody will wait for it any more: reap it when it ends, so that no zombie stays.
        try {
            std::thread([p = pid] { wait_child(p); }).detach();
        } catch (const std::system_error&) {
        }
    }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_->pid; }

ProcessExit ChildProcess::wait() {
    std::shared_ptr<State> st = state_;
    for (;;) {
        {
            std::lock_guard lock(st->mutex);
            if (st->reap_if_ended()) return st->exit;
        }
        // Wait for the end without reaping, so that kill() never meets a recycled pid.
        if (st->pidfd.get() >= 0) {
            pollfd fd{st->pidfd.get(), POLLIN, 0};
            if (::poll(&fd, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::optional<ProcessExit> ChildProcess::try_wait() {
    std::lock_guard lock(state_->mutex);
    if (state_->reap_if_ended()) return state_->exit;
    return std::nullopt;
}

bool ChildProcess::kill(int signal_number) {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return false;
    // Not reaped, so the pid and the process group are still the child's.
    if (::kill(-state_->pid, signal_number) != 0) ::kill(state_->pid, signal_number);
    return true;
}

std::string_view kill_tree_manner() { return "SIGKILL to its process group and every process it started"; }

bool ChildProcess::kill_tree() {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return false;
    kill_process_tree(static_cast<std::uint32_t>(state_->pid));
    ::kill(-state_->pid, SIGKILL);
    return true;
}

std::expected<ChildProcess, std::string> start_process(const ProcessSpec& spec, StreamTarget out,
                                                       StreamTarget err) {
    SpawnSetup setup;
    common_setup(setup, spec);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    add_stream(setup, 1, out);
    add_stream(setup, 2, err);
    auto started = spawn(spec, setup);
    if (!started) return std::unexpected(started.error());
    auto state = std::make_shared<ChildProcess::State>();
    state->pid = *started;
    state->pidfd = Fd(open_pidfd(*started));
    return ChildProcess(std::move(state));
}

}  // namespace vantrel
