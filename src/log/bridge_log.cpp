#include "log/bridge_log.h"

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/stderr.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path log_path_from_env(const char* variable, const char* default_name) {
    if (auto value = env_text(variable); value && !value->empty()) return path_from_utf8(*value);
    return temp_folder() / default_name;
}

// Only the log itself is rotated: a link planted under its name (the temporary folder is
// shared) is left alone, and then no line is written through it either.
void rotate_if_large(FileSystem& files, const std::filesystem::path& path) {
    auto status = files.link_status(path);
    if (!status || status->kind != FileKind::Regular || status->size <= LOG_ROTATE_BYTES) return;
    (void)files.rename(path, rotated_log_path(path));  // failure: keep appending to the big file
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
    // One entry, one line, whatever the message carries: a line break in a caller's text (a path,
    // a header, a restart target) would otherwise start a line that reads as an entry of its own,
    // and the incident reports copy the log's last lines.
    const std::string entry = one_line_escaped(message);
    std::string echo;
    echo.reserve(entry.size() + 10);
    echo.append("[bridge] ").append(entry).push_back('\n');
    write_stderr(echo);

    FileSystem& files = system_file_system();
    std::lock_guard guard(log_lock());
    auto path = bridge_log_path();
    rotate_if_large(files, path);
    std::string line = std::to_string(unix_seconds_now());
    line.push_back(' ');
    line.append(entry).push_back('\n');
    // The log sits in a shared temporary folder on POSIX systems: it is created private to the
    // user, and a link or anything but a regular file at its name is refused. A line that
    // cannot be written is lost: the log reports nothing.
    (void)files.append_to_file(path, line);
}

LogFile open_sidecar_log() {
    auto path = sidecar_log_path();
    rotate_if_large(system_file_system(), path);
    return LogFile(open_append_stream(path));
}

}  // namespace vantrel
