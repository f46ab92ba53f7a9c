// POSIX only, for the *-posix.cpp files: the one write loop, used for every write of whole bytes
// to a descriptor (files, the lock file, standard output and error). Any thread.
#pragma once

#include <expected>
#include <string_view>

namespace vantrel {

// Writes all of `bytes` to `fd`, retrying on EINTR. The error is errno, or
// WRITE_MADE_NO_PROGRESS (file_system.h) when a write takes nothing.
std::expected<void, int> write_all_to(int fd, std::string_view bytes);

}  // namespace vantrel
