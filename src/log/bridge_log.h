// The bridge log: one diagnostic text file that every part of the program appends to, each line
// "{unix seconds} {message}\n", echoed to standard error as "[bridge] {message}". Best effort:
// nothing here reports a failure to its caller (log/log_files.h says a log that cannot be
// written on standard error). Any thread may call these; one process-wide lock serialises the
// rotate-open-write-close sequence of bridge_log; only log/log_files.h's own lock is ever taken
// inside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "log/log_files.h"

namespace vantrel {

// A message is always written as one line: its line breaks and other control characters as
// escapes (one_line_escaped, text/text_forms.h).
void bridge_log(std::string_view message);

// Where the bridge log's lines go (log_path): QV_BRIDGE_LOG when set, valid UTF-8 and non-empty
// and not a link or another user's file there; else vantrel-bridge.log in the user's own folder
// of the temporary folder. Worked out anew on every call.
std::filesystem::path bridge_log_path();

// QV_SIDECAR_LOG, or vantrel-sidecar.log in the user's own temporary folder, by the same rule.
std::filesystem::path sidecar_log_path();

// The sidecar log rotated when larger than the threshold and opened for appending; null when it
// cannot be opened.
LogFile open_sidecar_log();

}  // namespace vantrel
