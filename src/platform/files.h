// Whole-file operations with the system's error codes (errno on POSIX). Each call is
// independent, holds no lock and keeps no state; callers order concurrent use themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

// A write that the system accepted with zero bytes; it carries no system error code.
inline constexpr int WRITE_MADE_NO_PROGRESS = -1;

// A path that names something other than a regular file or a folder (a pipe, a socket, a
// device). Such a file is refused before any read: reading a pipe could block for ever.
inline constexpr int NOT_A_REGULAR_FILE = -2;

// The text of an error of the calls here: the system's message with " (os error {code})", or a
// fixed text for the two codes above.
std::string file_error_text(int code);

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

// A regular file open for reading at any offset; a folder is refused with the system's code for
// it, anything else that is not a regular file with NOT_A_REGULAR_FILE. Opening never waits for
// a writer. Move-only; one thread at a time.
class ReadableFile {
public:
    static std::expected<ReadableFile, int> open(const std::filesystem::path& path);

    ReadableFile(ReadableFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    std::expected<std::uint64_t, int> size() const;

    // Fills `buffer` from `offset` on; fewer bytes only where the file ends.
    std::expected<std::size_t, int> read_at(std::uint64_t offset, std::span<char> buffer) const;

private:
    explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// The whole content of a regular file (as ReadableFile opens it).
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path);

// Creates `path` as a new file, readable and writable by the user alone, and writes all bytes;
// an existing file or link at `path` is never opened (the error is then the system's "exists").
// With `sync` the data reaches the storage device before the file is closed. On failure the file
// stays as far as it was written: the caller removes it.
std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync);

// Renames `from` to `to` in one step, only when nothing stands at `to`; otherwise the system's
// "exists" error and nothing changes.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vantrel
