// Whole-file operations with the system's error codes (errno on POSIX). Each call is
// independent, holds no lock and keeps no state; callers order concurrent use themselves.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A write that the system accepted with zero bytes; it carries no system error code.
inline constexpr int WRITE_MADE_NO_PROGRESS = -1;

// Creates or truncates the file and writes all bytes (interrupted writes are retried). With
// `sync` the data is flushed to the storage device before the file is closed. On failure the
// file stays as far as it was written. The error is a system code or WRITE_MADE_NO_PROGRESS.
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync);

// Renames over an existing file at `to`.
std::expected<void, int> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the folder that holds `path` so that a rename inside it survives a power cut. Best
// effort: where the platform has no such flush, or it fails, nothing is reported.
void sync_parent_folder(const std::filesystem::path& path);

std::expected<void, int> remove_file(const std::filesystem::path& path);

// The whole content of a file (following links).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// The whole content of a file appended to `out` (which keeps its earlier bytes; on failure it
// may hold part of the file after them). Reserve room beforehand to read without a copy.
std::expected<void, int> append_whole_file(const std::filesystem::path& path, std::string& out);

// Creates the folder and any missing parents; an existing folder is no error.
std::expected<void, int> create_folders(const std::filesystem::path& path);

// Whether anything (a file, a folder, a link even when dangling) stands at the path; a failing
// look-up counts as nothing.
bool something_at(const std::filesystem::path& path);

// The entry names of a folder, raw bytes, in the order the file system lists them, without
// "." and "..". Errors: the system's text, or "the folder holds more than {max} entries".
std::expected<std::vector<std::string>, std::string> list_folder_names(const std::filesystem::path& folder,
                                                                      std::size_t max_entries);

// The whole content of a regular file of at most max_bytes. The file is opened without waiting
// (a FIFO or a device never blocks the caller) and refused when it is no regular file: "not a
// regular file", or "the file is larger than {max} bytes"; other errors are the system's text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vantrel
