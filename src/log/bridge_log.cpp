#include "log/bridge_log.h"

#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/stderr.h"
#include "text/text_forms.h"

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
    // One entry, one line, whatever the message carries: a line break in a caller's text (a path,
    // a header, a restart target) would otherwise start a line that reads as an entry of its own,
    // and the incident reports copy the log's last lines.
    const std::string entry = one_line_escaped(message);
    std::string echo;
    echo.reserve(entry.size() + 10);
    echo.append("[bridge] ").append(entry).push_back('\n');
    write_stderr(echo);

    std::lock_guard guard(log_lock());
    std::string line = std::to_string(unix_seconds_now());
    line.push_back(' ');
    line.append(entry).push_back('\n');
    // A line that cannot be written is lost: the log reports nothing to its caller.
    append_to_log(LogName::Bridge, line);
}

LogFile open_sidecar_log() { return open_log_stream(LogName::Sidecar); }

}  // namespace vantrel
