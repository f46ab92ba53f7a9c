// Files that hold secrets or state of this program alone, readable and writable by the owner
// only (mode 0600), and the user's own folder inside a temporary folder that other users share.
// Errors are system error codes (errno on POSIX) or those of platform/file_system.h. Stateless;
// callers order concurrent writers of one path themselves.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vantrel {

// Creates the file, which must not exist yet (nothing at the path, not even a link), and writes
// the bytes. On a failed write the file is removed again.
std::expected<void, int> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file's whole content atomically, as publish_file does (platform/file_publish.h):
// a temporary sibling created new, private to the user, flushed and renamed over the path.
// Nothing is left behind on failure.
std::expected<void, int> replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a regular file of at most `max_bytes` without following a link at the path itself;
// EINVAL for anything else (a folder, a device, a link, a larger file).
std::expected<std::string, int> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Where this user keeps files of the program in the temporary folder `temp`: `temp` itself when
// no other user can put a file in it (the user owns it, without the sticky bit, and neither group
// nor others may write in it), else its sub-folder "{prefix}-{user id}" (see
// open_private_folder). On Windows `temp` itself, which is the user's own. Creates nothing.
std::filesystem::path private_temp_folder(const std::filesystem::path& temp, std::string_view prefix);

// Opens a folder that only this user may enter, creating it with mode 0700 when missing. A link
// at the path is not followed (IS_A_LINK), anything but a folder is refused, and so is a folder that
// another user owns (OWNED_BY_ANOTHER_USER: made first by someone else, in a shared folder); a
// folder of the user's own that others could enter is closed to them.
std::expected<OpenFolder, int> open_private_folder(const std::filesystem::path& folder);

}  // namespace vantrel
