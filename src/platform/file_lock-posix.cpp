#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/descriptor_write-posix.h"

namespace vantrel {

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LockedFile::replace_content(std::string_view text) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    return write_all_to(fd_, text).has_value();
}

std::expected<LockedFile, LockOpenError> open_exclusive_lock(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(LockOpenError{false, errno});
    // An open-file-description lock: it conflicts with every other open of the file, also
    // within this process, and with the classic record locks other programs take.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int code = errno;
        ::close(fd);
        bool busy = code == EAGAIN || code == EACCES;
        return std::unexpected(LockOpenError{busy, busy ? EWOULDBLOCK : code});
    }
    return LockedFile(fd);
}

}  // namespace vantrel
