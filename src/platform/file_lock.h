// An exclusive lock on a file, held for as long as the LockedFile lives (the system releases it
// when the process ends). The lock belongs to the open file itself, so another open of the same
// file, in this process or another, conflicts with it; it is not inherited by child processes.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace vantrel {

class LockedFile {
public:
    explicit LockedFile(int fd) : fd_(fd) {}
    LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Replaces the file's content; false when that failed (the lock stays either way).
    bool replace_content(std::string_view text);

private:
    int fd_ = -1;
};

struct LockOpenError {
    bool busy = false;  // another holder has the lock; otherwise the file could not be opened at all
    int code = 0;       // the operating-system error code
};

// Opens the file for writing, creating it when missing, and takes the exclusive lock without
// waiting.
std::expected<LockedFile, LockOpenError> open_exclusive_lock(const std::filesystem::path& path);

}  // namespace vantrel
