// What the database server wrote to its log (qv_pg.log) since a point, for the watch to tell
// why a start failed: the last FATAL or PANIC line, and whether the server found the shared
// memory of an older server still in use. Reads at most the log's last 64 KiB; a log that cannot
// be read says nothing. No state; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantrel {

// The log's size now, 0 when it cannot be read: the point from which a new server's lines begin.
std::uint64_t server_log_size(const std::filesystem::path& log);

// The message of the last FATAL or PANIC line written after `from`, from its severity on
// ("PANIC: could not write to file ...: No space left on device"), the blanks after the colon
// made one, ill-formed UTF-8 replaced, cut to 400 characters. A connection refused while the
// server starts ("FATAL:  the database system is starting up") is no reason of its own and is
// passed over. Absent when there is none.
std::optional<std::string> last_fatal_line(const std::filesystem::path& log, std::uint64_t from);

// Whether a server started after `from` refused to start because the shared memory of an older
// server of the same cluster is still in use by that server's processes.
bool old_shared_memory_in_use(const std::filesystem::path& log, std::uint64_t from);

}  // namespace vantrel
