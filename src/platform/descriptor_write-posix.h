// POSIX only, for the *-posix.cpp files: the write loop every file written through a descriptor
// uses. Any thread.
#pragma once

#include <expected>
#include <string_view>

namespace vantrel {

// Writes all of `bytes` to `fd`, retrying on EINTR. The error is errno, or
// WRITE_MADE_NO_PROGRESS (file_system.h) when a write takes nothing.
std::expected<void, int> write_all_to(int fd, std::string_view bytes);

}  // namespace vantrel
