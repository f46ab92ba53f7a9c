#include "log/bridge_log.h"

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::filesystem::path bridge_log_path() { return log_path(LogName::Bridge); }

std::filesystem::path sidecar_log_path() { return log_path(LogName::Sidecar); }

void bridge_log(std::string_view message) {
    std::string echo;
    echo.reserve(message.size() + 10);
    echo.append("[bridge] ").append(message).push_back('\n');
    write_stderr(echo);

    std::lock_guard guard(log_lock());
    std::string line = std::to_string(unix_seconds_now());
    line.push_back(' ');
    line.append(message).push_back('\n');
    // A line that cannot be written is lost: the log reports nothing to its caller.
    append_to_log(LogName::Bridge, line);
}

LogFile open_sidecar_log() { return open_log_stream(LogName::Sidecar); }

}  // namespace vantrel
