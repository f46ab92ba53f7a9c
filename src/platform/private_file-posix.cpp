/*
 * Creates, replaces and reads the user's private files, and opens the user's own folder, with
 * POSIX calls. Creating, reading and opening a folder pass O_NOFOLLOW, so a link at the final path
 * is refused rather than followed, and O_CLOEXEC, so no started program inherits the descriptor.
 * Reading and the folder checks use fstat on the opened descriptor, so the file that is checked is
 * the one then read or returned.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor_write-posix.h"
#include "platform/file_publish.h"
#include "platform/file_system.h"
#include "platform/unique_fd-posix.h"

namespace vantrel {

namespace {

// Writes a new file created with mode 0600 (before umask); with sync set, the data is flushed to
// disk before success is reported.
std::expected<void, int> create_synced(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    Fd f;
    // O_EXCL also refuses a link at the path, dangling or not.
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return std::unexpected(errno);
    auto written = write_all_to(f.fd, bytes);
    if (written && sync) {
        while (::fsync(f.fd) != 0) {
            if (errno != EINTR) {
                written = std::unexpected(errno);
                break;
            }
        }
    }
    // The path was created by this call (O_EXCL), so removing it after a failed write or flush
    // drops only our own partial file.
    if (!written) {
        ::unlink(path.c_str());
        return written;
    }
    return {};
}

}  // namespace

std::expected<void, int> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    return create_synced(path, bytes, /*sync=*/false);
}

std::expected<void, int> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
    return publish_file(path, bytes, Publish::Replace, NewFileAccess::UserOnly);
}

std::expected<std::string, int> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd f;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
    // refuses it.
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) return std::unexpected(errno == ELOOP ? EINVAL : errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) return std::unexpected(EINVAL);
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, since the file may have grown after fstat.
        if (out.size() > max_bytes) return std::unexpected(EINVAL);
    }
}

std::filesystem::path private_temp_folder(const std::filesystem::path& temp, std::string_view prefix) {
    struct stat st {};
    // stat follows a link here, so a link to a folder of ours with these modes qualifies as well.
    const bool only_ours = ::stat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                           (st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) == 0;
    if (only_ours) return temp;
    // For example, prefix "vantrel" and user id 1000 give temp/vantrel-1000.
    return temp / (std::string(prefix) + "-" + std::to_string(::geteuid()));
}

std::expected<OpenFolder, int> open_private_folder(const std::filesystem::path& folder) {
    // EEXIST is accepted because whatever is already there is judged by the open and the checks
    // below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    Fd f;
    f.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) {
        const int error = errno;
        // A link fails the open as "not a directory" (O_DIRECTORY wins), which would hide it.
        struct stat st {};
        if ((error == ENOTDIR || error == ELOOP) && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(IS_A_LINK);
        return std::unexpected(error);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
    if (st.st_uid != ::geteuid()) return std::unexpected(OWNED_BY_ANOTHER_USER);
    // Only the user could have opened it up; what others may have put in it meanwhile is refused
    // file by file (append_to_file).
    if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0700) != 0) return std::unexpected(errno);
    OpenFolder opened(f.fd);
    f.fd = -1;
    return opened;
}

}  // namespace vantrel
