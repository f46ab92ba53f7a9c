// The bridge log: one diagnostic text file that every part of the program appends to, each line
// "{unix seconds} {message}\n", echoed to standard error as "[bridge] {message}". Best effort:
// nothing here reports a failure. Any thread may call these; one process-wide lock serialises
// the rotate-open-write-close sequence of bridge_log and is always the innermost lock.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vantrel {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1'048'576;

// A message is always written as one line: its line breaks and other control characters as
// escapes (one_line_escaped, text/text_forms.h).
void bridge_log(std::string_view message);

// QV_BRIDGE_LOG when set, valid UTF-8 and non-empty; else vantrel-bridge.log in the temporary
// folder. Worked out anew on every call.
std::filesystem::path bridge_log_path();

// QV_SIDECAR_LOG, or vantrel-sidecar.log in the temporary folder, by the same rule.
std::filesystem::path sidecar_log_path();

// The rotated name of a log: its extension replaced by "log.old" (or ".log.old" appended).
std::filesystem::path rotated_log_path(const std::filesystem::path& log);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// The sidecar log rotated when larger than the threshold and opened for appending; null when it
// cannot be opened.
LogFile open_sidecar_log();

}  // namespace vantrel
