// Files that hold secrets or state of this program alone, readable and writable by the owner
// only (mode 0600). Errors are system error codes (errno on POSIX). Stateless; callers order
// concurrent writers of one path themselves.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

// Creates the file, which must not exist yet (nothing at the path, not even a link), and writes
// the bytes. On a failed write the file is removed again.
std::expected<void, int> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file's whole content atomically: a new temporary sibling with a random name,
// created as above, flushed and renamed over the path. Nothing is left behind on failure.
std::expected<void, int> replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a regular file of at most `max_bytes` without following a link at the path itself;
// EINVAL for anything else (a folder, a device, a link, a larger file).
std::expected<std::string, int> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vantrel
