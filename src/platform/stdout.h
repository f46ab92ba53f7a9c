// The process's standard output, written directly and unbuffered: one call per line, so that
// lines from several threads never interleave inside a line when the output is a file opened for
// appending or a pipe. Best effort: a failed write is dropped. Any thread.
//
// Also what a process whose output goes to a log file needs to move that file aside while it
// runs: the file's size, whether it is the file at a path, and pointing both output streams at a
// new file. On Windows, where a file held open for output is not renamed under its writer, the
// output is never taken for a file, and the streams are not pointed elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vantrel {

void write_stdout(std::string_view text);

// The size of the regular file that standard output writes to; absent for anything else.
std::optional<std::uint64_t> stdout_file_size();

// Whether standard output writes to the very file at `path` (the name itself, not a link to it).
bool stdout_is_file_at(const std::filesystem::path& path);

// Points standard output and standard error at the file, opened as open_append_stream opens it
// (created for the user alone, never through a link, never another user's file). Until it
// succeeds the streams stay where they were.
std::expected<void, int> redirect_output_to(const std::filesystem::path& path);

}  // namespace vantrel
