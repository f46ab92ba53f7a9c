#include "platform/file_lock.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <fcntl.h>

#include "platform/win32_support.h"

namespace vantrel {

// The descriptor is the C runtime's over the file's handle, so that the shared header's int
// holds it; closing it closes the handle and with it the lock.

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

LockedFile::~LockedFile() {
    if (fd_ >= 0) ::_close(fd_);
}

bool LockedFile::replace_content(std::string_view text) {
    if (fd_ < 0) return false;
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) return false;
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

std::expected<LockedFile, LockOpenError> open_exclusive_lock(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(LockOpenError{false, last_error()});
    // A lock on one byte far beyond any content, held by this handle: another open of the
    // file, in this process or another, cannot take it, while the content stays readable
    // (Windows' range locks also bar reads of the range they cover).
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFFFFFF;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        int code = last_error();
        CloseHandle(handle);
        bool busy = code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION;
        return std::unexpected(LockOpenError{busy, code});
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return std::unexpected(LockOpenError{false, ERROR_TOO_MANY_OPEN_FILES});
    }
    return LockedFile(fd);
}

}  // namespace vantrel
