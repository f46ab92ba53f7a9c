// The program's two log files, the bridge log and the sidecar log: where they are, how they are
// moved aside when large, and how they are opened for writing and for reading.
//
// A log is the file that its variable (QV_BRIDGE_LOG, QV_SIDECAR_LOG) names, when it is set,
// valid UTF-8 and not empty; otherwise its default name in the user's own folder of the
// temporary folder: the temporary folder itself when no other user can put a file there, else
// the sub-folder "vantrel-{uid}" that only the user may enter (platform/private_file.h). Logs
// carry granted paths and the database's address, and their lines come back to the web page and
// into incident reports, so a log is written only into the user's own regular file: a link at
// its name, or a file that another user made there first, is refused, and the lines go to the
// default place instead. Should another user have taken the folder "vantrel-{uid}" (made it
// first, or put a link or a file there), the default place is the folder "vantrel" in the
// user's runtime folder ($XDG_RUNTIME_DIR), else in the user's state folder
// (${XDG_STATE_HOME:-~/.local/state}), which no one else can take. A log is read with the same
// checks, from the same place: its lines are never another file's. A log that cannot be
// written is said on standard error, once for as long as the same failure repeats; a refused
// file or folder is said likewise.
//
// Threads: any. bridge_log serialises its own writes. The only state is what was said last about
// each log, process-wide and owned by this file, under a lock of its own that is held for no
// I/O and taken inside the bridge log's lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/file_system.h"

namespace vantrel {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1'048'576;

enum class LogName { Bridge, Sidecar };

// The variables that name the logs. The program hands its local backend the sidecar log's path in
// SIDECAR_LOG_VARIABLE, and the backend finds its log through this file too.
inline constexpr const char* BRIDGE_LOG_VARIABLE = "QV_BRIDGE_LOG";
inline constexpr const char* SIDECAR_LOG_VARIABLE = "QV_SIDECAR_LOG";

// Where the log's lines go now: the file its variable names, unless a link or another user's
// file stands there; else the default place. Worked out anew on every call from what stands in
// the file system; creates nothing.
std::filesystem::path log_path(LogName log);

// The rotated name of a log: its extension replaced by "log.old" (or ".log.old" appended).
std::filesystem::path rotated_log_path(const std::filesystem::path& log);

// Appends `bytes` (whole lines) in one write, after moving the log aside when it is larger than
// LOG_ROTATE_BYTES. Best effort: a failure is said once on standard error.
void append_to_log(LogName log, std::string_view bytes);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// The log, moved aside when larger than the threshold, opened for appending; null when it
// cannot be opened (said once on standard error).
LogFile open_log_stream(LogName log);

// A log opened for reading: its path (as log_path names it), and the file, or why it could not
// be opened.
struct LogReading {
    std::filesystem::path path;
    std::expected<ReadableFile, int> file;
};

// The log where its lines go, opened with the checks of writing it (open_own_regular): never
// through a link, only a regular file of the user's own.
LogReading open_log_for_reading(LogName log);

// For a process whose standard output and error were handed the log (the local backend): when
// standard output is that very file and it has grown past the threshold, moves it aside and
// points both streams at a fresh file, so that a long run keeps the log bounded. Standard output
// elsewhere (a terminal, a pipe, another file) is left alone. The caller orders it with its own
// writes to the streams.
void rotate_output_log_if_large(LogName log);

}  // namespace vantrel
