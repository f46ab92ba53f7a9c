#include "log/bridge_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/env.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path log_path_from_env(const char* variable, const char* default_name) {
    if (auto value = env_text(variable); value && !value->empty()) return std::filesystem::path(*value);
    return temp_folder() / default_name;
}

void rotate_if_large(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size <= LOG_ROTATE_BYTES) return;
    std::filesystem::rename(path, rotated_log_path(path), ec);  // failure: keep appending to the big file
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::filesystem::path bridge_log_path() { return log_path_from_env("QV_BRIDGE_LOG", "vantrel-bridge.log"); }

std::filesystem::path sidecar_log_path() { return log_path_from_env("QV_SIDECAR_LOG", "vantrel-sidecar.log"); }

std::filesystem::path rotated_log_path(const std::filesystem::path& log) {
    auto rotated = log;
    rotated.replace_extension("log.old");
    return rotated;
}

void bridge_log(std::string_view message) {
    std::string echo;
    echo.reserve(message.size() + 10);
    echo.append("[bridge] ").append(message).push_back('\n');
    write_stderr(echo);

    std::lock_guard guard(log_lock());
    auto path = bridge_log_path();
    rotate_if_large(path);
    // The log sits in a shared temporary folder on POSIX systems: keep it private to the user.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = std::to_string(unix_seconds_now());
    line.push_back(' ');
    line.append(message).push_back('\n');
    write_all(fd, line);
    ::close(fd);
}

LogFile open_sidecar_log() {
    auto path = sidecar_log_path();
    rotate_if_large(path);
    // The default place is the shared temporary folder: a link or a device planted there under
    // the log's name must not receive the backend's output.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) ::close(fd);
    return LogFile(file);
}

}  // namespace vantrel
