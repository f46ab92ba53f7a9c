#include "backend/backend_log.h"

#include <mutex>

#include "log/log_files.h"
#include "platform/clock.h"
#include "platform/stdout.h"
#include "text/text_forms.h"
#include "text/utc_time.h"

namespace vantrel {

namespace {

std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void backend_log(std::string_view message) {
    std::string line = extended_time(static_cast<std::int64_t>(unix_seconds_now()));
    line.push_back(' ');
    // One event, one line: the sidecar log is read line by line (its route, the incident reports).
    line.append(cut_to_bytes(one_line_escaped(message), BACKEND_LOG_LINE_BYTES));
    line.push_back('\n');
    std::lock_guard guard(output_lock());
    rotate_output_log_if_large(LogName::Sidecar);
    write_stdout(line);
}

std::string logged_field(std::string_view value) { return debug_quoted(cut_to_bytes(value, BACKEND_LOG_FIELD_BYTES)); }

}  // namespace vantrel
