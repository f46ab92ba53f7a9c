#include "platform/process.h"

#include <windows.h>
#include <io.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/path_list.h"
#include "platform/process_tree.h"
#include "platform/unique_handle-win32.h"
#include "platform/waited_children.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towupper(x) == towupper(y); });
}

// The child's environment as "NAME=value" entries: ours with the spec's removals and
// replacements applied (names compare without case, as Windows treats them).
std::vector<std::wstring> child_environment(const ProcessSpec& spec) {
    std::vector<std::wstring> unset, set_names;
    for (const auto& n : spec.env_unset) unset.push_back(to_wide(n));
    for (const auto& kv : spec.env_set) set_names.push_back(to_wide(kv.first));
    std::vector<std::wstring> prefixes;
    for (const auto& p : spec.env_unset_prefixes) prefixes.push_back(to_wide(p));
    auto listed = [](const std::vector<std::wstring>& names, std::wstring_view name) {
        return std::any_of(names.begin(), names.end(), [&](const std::wstring& n) { return same_name(n, name); });
    };
    auto prefixed = [&](std::wstring_view name) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::wstring& p) {
            return name.size() >= p.size() && same_name(name.substr(0, p.size()), p);
        });
    };
    std::vector<std::wstring> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Entries such as "=C:=C:\\dir" carry a drive's folder; their name starts after the '='.
        const auto eq = entry.find(L'=', 1);
        const auto name = entry.substr(0, eq);
        if (!listed(unset, name) && !listed(set_names, name) && !prefixed(name)) env.emplace_back(entry);
    }
    if (block) FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : spec.env_set) {
        const auto wide_name = to_wide(name);
        if (!listed(unset, wide_name)) env.push_back(wide_name + L"=" + to_wide(value));
    }
    // A relative entry would have the child, and whatever it starts, find programs in its working
    // folder (a granted folder, where callers can write); cmd.exe and the system's own lookup
    // search that folder first unless told not to.
    constexpr std::wstring_view path_name = L"PATH";
    std::erase_if(env, [&](std::wstring& entry) {
        const auto eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos || !same_name(std::wstring_view(entry).substr(0, eq), path_name)) return false;
        auto kept = child_path_value(from_wide(std::wstring_view(entry).substr(eq + 1)));
        if (!kept) return true;
        entry = entry.substr(0, eq + 1) + to_wide(*kept);
        return false;
    });
    constexpr std::wstring_view no_current_folder = L"NoDefaultCurrentDirectoryInExePath";
    if (!std::any_of(env.begin(), env.end(), [&](const std::wstring& entry) {
            return entry.size() > no_current_folder.size() && entry[no_current_folder.size()] == L'=' &&
                   same_name(std::wstring_view(entry).substr(0, no_current_folder.size()), no_current_folder);
        }))
        env.push_back(std::wstring(no_current_folder) + L"=1");
    return env;
}

std::optional<std::wstring> env_value(const std::vector<std::wstring>& env, std::wstring_view name) {
    for (const auto& entry : env) {
        const auto eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos && same_name(std::wstring_view(entry).substr(0, eq), name))
            return entry.substr(eq + 1);
    }
    return std::nullopt;
}

// The sorted, doubly terminated block CreateProcessW takes.
std::wstring environment_block(std::vector<std::wstring> env) {
    std::sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : env) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The present path of an open folder, in the plain form that a process's working folder takes
// (without the \\?\ prefix that the system puts before it).
std::optional<std::filesystem::path> present_folder_path(HANDLE folder) {
    auto found = handle_path(folder);
    if (!found) return std::nullopt;
    std::wstring path = found->native();
    if (path.starts_with(L"\\\\?\\UNC\\")) path = L"\\" + path.substr(7);
    else if (path.starts_with(L"\\\\?\\")) path = path.substr(4);
    return std::filesystem::path(path);
}

// The program for argv[0]: a path as it stands (with the PATHEXT extensions tried when it has
// none), or a bare name looked up on the child's PATH in order, each folder with the name as
// given and then with each PATHEXT extension. Relative folders on PATH are left out (the child's
// PATH has none by now).
std::optional<std::filesystem::path> find_program(const std::string& program, const std::vector<std::wstring>& env,
                                                  const std::optional<std::filesystem::path>& cwd) {
    const std::filesystem::path given(to_wide(program));
    std::vector<std::wstring> extensions;
    const auto pathext = env_value(env, L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD");
    for (const auto& ext : split_path_list(from_wide(pathext)))
        if (!ext.empty()) extensions.push_back(to_wide(ext));
    auto try_at = [&](const std::filesystem::path& candidate) -> std::optional<std::filesystem::path> {
        if (candidate.has_extension() && is_file(candidate)) return candidate;
        for (const auto& ext : extensions) {
            auto with_ext = candidate;
            with_ext += ext;
            if (is_file(with_ext)) return with_ext;
        }
        if (!candidate.has_extension() && is_file(candidate)) return candidate;
        return std::nullopt;
    };
    if (program.find_first_of("/\\:") != std::string::npos) {
        auto candidate = given.is_absolute() || !cwd ? given : *cwd / given;
        return try_at(candidate);
    }
    for (const auto& dir : program_search_folders(from_wide(env_value(env, L"PATH").value_or(L"")))) {
        if (auto found = try_at(std::filesystem::path(to_wide(dir)) / given)) return found;
    }
    return std::nullopt;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    std::wstring line = quote_argument(program.native());
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += L' ';
        line += quote_argument(to_wide(argv[i]));
    }
    return line;
}

Handle inheritable(HANDLE h) {
    HANDLE copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle();
    return Handle(copy);
}

Handle null_device(bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
}

std::expected<Handle, std::string> stream_handle(const StreamTarget& target, DWORD std_handle) {
    switch (target.kind) {
        case StreamTarget::Kind::Null:
            return null_device(true);
        case StreamTarget::Kind::Inherit:
            return inheritable(GetStdHandle(std_handle));
        case StreamTarget::Kind::AppendFile: {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            Handle h(CreateFileW(target.file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!h) return std::unexpected(os_error_text(last_error()));
            return h;
        }
        case StreamTarget::Kind::OpenFile:
            if (!target.stream) return null_device(true);
            std::fflush(target.stream);
            return inheritable(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(target.stream))));
    }
    return null_device(true);
}

struct Started {
    Handle process;
    Handle thread;  // its first thread, to resume when started suspended
    DWORD pid = 0;
};

// Creates the process with exactly the given handles inherited (no other inheritable handle of
// ours leaks into it, whichever thread made it).
std::expected<Started, std::string> create(const ProcessSpec& spec, DWORD flags, HANDLE in, HANDLE out, HANDLE err) {
    if (spec.argv.empty() || spec.argv[0].empty()) return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
    const auto env = child_environment(spec);
    std::optional<std::filesystem::path> cwd = spec.cwd;
    if (spec.working_folder) {
        cwd = present_folder_path(reinterpret_cast<HANDLE>(spec.working_folder->handle()));
        if (!cwd) return std::unexpected(os_error_text(last_error()));
    }
    const auto program = find_program(spec.argv[0], env, cwd);
    if (!program) return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
    if (cwd) {
        const DWORD attributes = GetFileAttributesW(cwd->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(os_error_text(attributes == INVALID_FILE_ATTRIBUTES ? last_error() : ERROR_DIRECTORY));
    }
    std::wstring line = command_line(*program, spec.argv);
    std::wstring block = environment_block(env);

    HANDLE handles[3] = {in, out, err};
    std::size_t count = 0;
    for (HANDLE h : {in, out, err})
        if (h && std::find(handles, handles + count, h) == handles + count) handles[count++] = h;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(os_error_text(last_error()));
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                              nullptr);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = in;
    info.StartupInfo.hStdOutput = out;
    info.StartupInfo.hStdError = err;
    info.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                                   flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                                   cwd ? cwd->c_str() : nullptr, &info.StartupInfo, &pi);
    const int error = last_error();
    DeleteProcThreadAttributeList(attributes);
    if (!ok) return std::unexpected(os_error_text(error));
    return Started{Handle(pi.hProcess), Handle(pi.hThread), pi.dwProcessId};
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
public:
    PipeReader(Handle pipe, std::string& out) : pipe_(std::move(pipe)), thread_([this, &out] { run(out); }) {}
    ~PipeReader() { stop(); }
    // Waits for the end of the stream; when a descendant still holds the write end, gives it a
    // short while and then breaks off the read, keeping what came.
    void stop() {
        if (!thread_.joinable()) return;
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::milliseconds(250), [this] { return done_; })) {
            lock.unlock();
            while (!finished()) {
                CancelSynchronousIo(pthread_gethandle(thread_.native_handle()));
                lock.lock();
                ended_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
                lock.unlock();
            }
        } else {
            lock.unlock();
        }
        thread_.join();
    }

private:
    bool finished() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void run(std::string& out) {
        char buffer[8192];
        DWORD n = 0;
        while (ReadFile(pipe_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
    }

    Handle pipe_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::expected<ProcessResult, std::string> run_process(const ProcessSpec& spec,
                                                      std::optional<std::chrono::milliseconds> time_limit,
                                                      const std::function<bool()>& stop_requested) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) return std::unexpected(os_error_text(last_error()));
    Handle out_r(out_read), out_w(out_write);
    if (!CreatePipe(&err_read, &err_write, &sa, 0)) return std::unexpected(os_error_text(last_error()));
    Handle err_r(err_read), err_w(err_write);
    SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
    Handle in = null_device(false);

    // Suspended until the keeper has it, so that nothing it starts escapes the keeper's job.
    std::optional<Started> started;
    auto listed = waited_children().start(spec.argv.empty() ? "" : spec.argv[0],
                                          [&]() -> std::expected<std::uint32_t, std::string> {
                                              auto made = create(spec, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP |
                                                                           CREATE_SUSPENDED,
                                                                 in.get(), out_w.get(), err_w.get());
                                              if (!made) return std::unexpected(made.error());
                                              started = std::move(*made);
                                              return static_cast<std::uint32_t>(started->pid);
                                          });
    out_w.reset();
    err_w.reset();
    if (!listed) return std::unexpected(listed.error());
    ResumeThread(started->thread.get());

    ProcessResult result;
    {
        PipeReader out_reader(std::move(out_r), result.out);
        PipeReader err_reader(std::move(err_r), result.err);
        const DWORD wait = time_limit ? static_cast<DWORD>(std::min<long long>(time_limit->count(), 0x7FFFFFFF)) : INFINITE;
        // A child without a console cannot be asked to end the way a Ctrl-C asks, and ending it
        // outright would leave a tool such as initdb's work half done: a stop is only noted.
        DWORD waited = WAIT_TIMEOUT;
        if (stop_requested) {
            const DWORD look = static_cast<DWORD>(RUN_STOP_LOOK.count());
            const ULONGLONG began = GetTickCount64();
            for (;;) {
                const ULONGLONG spent = GetTickCount64() - began;
                if (wait != INFINITE && spent >= wait) break;
                const DWORD slice = wait == INFINITE ? look : static_cast<DWORD>(std::min<ULONGLONG>(look, wait - spent));
                waited = WaitForSingleObject(started->process.get(), slice);
                if (waited != WAIT_TIMEOUT) break;
                if (!result.stopped && stop_requested()) result.stopped = true;
            }
        } else {
            waited = WaitForSingleObject(started->process.get(), wait);
        }
        if (waited == WAIT_TIMEOUT) {
            kill_process_tree(started->pid);
            TerminateProcess(started->process.get(), 1);
            WaitForSingleObject(started->process.get(), INFINITE);
            result.timed_out = true;
            result.signal = KILL_SIGNAL;
        }
        out_reader.stop();
        err_reader.stop();
    }
    waited_children().ended(started->pid);
    DWORD code = 0;
    GetExitCodeProcess(started->process.get(), &code);
    result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
    return result;
}

std::vector<std::string> end_waited_children(std::chrono::milliseconds grace) {
    // A child without a console cannot be asked to end: each goes at once, with its tree. Its
    // handle, held by its run, keeps the pid its own meanwhile.
    auto& children = waited_children();
    const auto listed = children.close([](const WaitedChild& child) { kill_process_tree(child.pid); });
    std::vector<std::string> programs;
    for (const auto& child : listed) programs.push_back(child.program);
    if (!listed.empty()) children.wait_until_none(std::chrono::steady_clock::now() + grace);
    return programs;
}

std::expected<int, std::string> spawn_detached(const ProcessSpec& spec) {
    Handle in = null_device(false), out = null_device(true), err = null_device(true);
    const DWORD flags = spec.own_console ? CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW;
    auto started = create(spec, flags, in.get(), out.get(), err.get());
    if (!started) return std::unexpected(started.error());
    return static_cast<int>(started->pid);
}

struct ChildProcess::State {
    std::mutex mutex;
    Handle process;
    DWORD pid = 0;
    std::optional<ProcessExit> exit;
    std::optional<int> killed_by;  // the signal number of our kill, reported as the end's signal
};

namespace {

// Under the state's lock: the end, once the process has ended.
std::optional<ProcessExit> ended(ChildProcess::State& state, DWORD wait) {
    if (state.exit) return state.exit;
    if (WaitForSingleObject(state.process.get(), wait) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ProcessExit exit;
    if (state.killed_by) {
        exit.signal = state.killed_by;
    } else if (GetExitCodeProcess(state.process.get(), &code)) {
        exit.exit_code = static_cast<int>(code);
    }
    state.exit = exit;
    return exit;
}

}  // namespace

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
// Windows keeps no zombies: dropping the handle leaves the child running on its own.
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return static_cast<int>(state_->pid); }

ProcessExit ChildProcess::wait() {
    // The wait itself runs unlocked so that kill() can reach the child meanwhile; the handle
    // keeps the pid from being reused until it is closed with the state.
    WaitForSingleObject(state_->process.get(), INFINITE);
    std::lock_guard lock(state_->mutex);
    return ended(*state_, 0).value_or(ProcessExit{});
}

std::optional<ProcessExit> ChildProcess::try_wait() {
    std::lock_guard lock(state_->mutex);
    return ended(*state_, 0);
}

bool ChildProcess::kill(int signal_number) {
    std::lock_guard lock(state_->mutex);
    if (ended(*state_, 0)) return false;
    if (!TerminateProcess(state_->process.get(), 1)) return false;
    state_->killed_by = signal_number;
    return true;
}

std::string_view kill_tree_manner() { return "taskkill /T /F"; }

bool ChildProcess::kill_tree() {
    std::lock_guard lock(state_->mutex);
    if (ended(*state_, 0)) return false;
    state_->killed_by = KILL_SIGNAL;
    kill_process_tree(state_->pid);
    TerminateProcess(state_->process.get(), 1);
    return true;
}

std::expected<ChildProcess, std::string> start_process(const ProcessSpec& spec, StreamTarget out, StreamTarget err) {
    Handle in = null_device(false);
    auto out_handle = stream_handle(out, STD_OUTPUT_HANDLE);
    if (!out_handle) return std::unexpected(out_handle.error());
    auto err_handle = stream_handle(err, STD_ERROR_HANDLE);
    if (!err_handle) return std::unexpected(err_handle.error());
    auto started = create(spec, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, in.get(), out_handle->get(),
                          err_handle->get());
    if (!started) return std::unexpected(started.error());
    auto state = std::make_shared<ChildProcess::State>();
    state->process = std::move(started->process);
    state->pid = started->pid;
    return ChildProcess(std::move(state));
}

}  // namespace vantrel
