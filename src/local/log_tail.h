// The ends of log files, for what leaves this computer: the redacted tail of a log that an
// incident report carries (log_tail), and the window of the sidecar log that the bridge hands
// out without a token (read_log_window); both cut a text into lines as collect_lines
// (text_lines.h) does. Files are read through platform/file_system.h only, and a path is opened
// as the logs are written (open_own_regular): a link at it, another user's file, or a pipe or
// device is refused rather than read or waited on. No state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

inline constexpr std::uint64_t LOG_TAIL_READ_BYTES = 262'144;
// Read before the window as well, for a secret's block that began there and reaches into it.
inline constexpr std::uint64_t LOG_TAIL_CONTEXT_BYTES = 65'536;
inline constexpr std::size_t LOG_TAIL_MAX_LINES = 200;
inline constexpr std::size_t LOG_TAIL_BUDGET_BYTES = 65'536;  // line breaks counted
inline constexpr std::size_t LOG_TAIL_CUT_CHARS = 1'024;

// The last lines of a log, oldest first, from its last 262,144 bytes (bad UTF-8 replaced by
// U+FFFD; a first line that may have begun before the window is dropped), less every line that
// looks like a secret or that a line before it takes with it (local/redaction.h), those before
// the window included: up to LOG_TAIL_CONTEXT_BYTES before it are read for that, and as many of
// the lines read as a block begun before them could reach are left out (erase_secret_lines with
// unknown_before). At most 200 lines and 65,536 bytes, taken newest first, a line
// longer than the budget cut to its first 1,024 characters. Never fails: a log that cannot be
// opened or read gives no lines.
std::vector<std::string> log_tail(const std::filesystem::path& log);
std::vector<std::string> log_tail(const ReadableFile& log);

inline constexpr std::uint32_t LOG_WINDOW_DEFAULT_LINES = 40;
inline constexpr std::uint32_t LOG_WINDOW_MAX_LINES = 400;
inline constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// The window is served without a token, so what one read holds is bounded whatever the file
// holds: a line longer than LOG_WINDOW_LINE_BYTES is cut to its first bytes and marked (CUT_MARK
// of text/text_forms.h), and the lines returned take at most LOG_WINDOW_REPLY_BYTES together as
// a JSON reply writes them (text/json_text.h: a control character takes up to six bytes), taken
// newest first; an older line that would pass that is left out with all before it.
inline constexpr std::size_t LOG_WINDOW_LINE_BYTES = 4'096;
inline constexpr std::size_t LOG_WINDOW_REPLY_BYTES = 262'144;
// The file is read in blocks of this size, from its end backwards, each block once.
inline constexpr std::size_t LOG_WINDOW_BLOCK_BYTES = 65'536;

// How many lines a request for the sidecar log asks for: 40 without `tail`, else `tail` capped
// at 400 (0 asks for none).
std::size_t log_window_size(std::optional<std::uint32_t> tail);

struct LogWindow {
    std::vector<std::string> lines;  // file order
    std::uint64_t total_lines = 0;   // every line of the file, left-out ones included
};

// The bytes that read_log_window reads: the size of the file when reading starts, and reads at
// offsets (fewer bytes only where the file ends). An open file in the program; a made-up one in
// tests.
struct LogSource {
    std::uint64_t size = 0;
    std::function<std::expected<std::size_t, int>(std::uint64_t offset, std::span<char> buffer)> read_at;
};

// The last `wanted` lines of the file as collect_lines cuts it, less those that look like a
// secret or that a line before them takes with it, also one older than the window (so `lines`
// may hold fewer than asked), within the limits above; `total_lines` counts every line. The file
// is read backwards from its end in blocks, once through, holding one block, the beginning of the
// line being put together, the lines to be returned, a few facts of each of the last
// SECRET_BLOCK_MAX_LINES lines passed and of the nearest line passed at each indentation, however
// large the file and its lines. Fails with the system's error text, or NOT_UTF8_TEXT when any byte of the
// file is not well-formed UTF-8.
std::expected<LogWindow, std::string> read_log_window(const std::filesystem::path& log, std::size_t wanted);
std::expected<LogWindow, std::string> read_log_window(const ReadableFile& log, std::size_t wanted);
std::expected<LogWindow, std::string> read_log_window(const LogSource& log, std::size_t wanted);

}  // namespace vantrel
