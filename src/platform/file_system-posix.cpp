#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/memory.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

int folder_of(const FilePlace& place) {
    return place.folder ? static_cast<int>(place.folder->handle()) : AT_FDCWD;
}

// An empty path names the folder of the place itself.
const char* name_of(const FilePlace& place) { return place.path.empty() ? "." : place.path.c_str(); }

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(WRITE_MADE_NO_PROGRESS);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<struct stat, int> stat_at(int folder, const char* name, int flags = 0) {
    struct stat st {};
    if (::fstatat(folder, name, &st, flags) != 0) return std::unexpected(errno);
    return st;
}

FileStatus status_of(const struct stat& st) {
    FileStatus out;
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Folder
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::chrono::sys_time<std::chrono::nanoseconds> modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    out.modified = std::chrono::file_clock::from_sys(modified);
    out.permissions = static_cast<fs::perms>(st.st_mode & 07777);
    return out;
}

// The folder's entries; TOO_LARGE once there are more than max_entries.
std::expected<std::vector<FolderEntry>, int> list_entries(const FilePlace& place, std::size_t max_entries) {
    Fd fd(::openat(folder_of(place), name_of(place), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(fd.fd);
    if (!dir) return std::unexpected(errno);
    fd.release();
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;  // the end, or the enumeration failed: what was read is the listing
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
            is_folder = S_ISDIR(st.st_mode);
        }
        if (entries.size() == max_entries) {
            ::closedir(dir);
            return std::unexpected(TOO_LARGE);
        }
        entries.push_back({fs::path(name), is_folder});
    }
    ::closedir(dir);
    return entries;
}

class SystemFileSystem final : public FileSystem {
public:
    std::expected<FileStatus, int> status(const FilePlace& place) override {
        auto st = stat_at(folder_of(place), name_of(place));
        if (!st) return std::unexpected(st.error());
        return status_of(*st);
    }

    std::expected<FileStatus, int> link_status(const FilePlace& place) override {
        auto st = stat_at(folder_of(place), name_of(place), AT_SYMLINK_NOFOLLOW);
        if (!st) return std::unexpected(st.error());
        return status_of(*st);
    }

    std::expected<fs::path, int> canonical(const fs::path& path) override {
        std::error_code ec;
        auto resolved = fs::canonical(path, ec);
        if (ec) return std::unexpected(ec.value());
        return resolved;
    }

    std::expected<void, int> create_folders(const FilePlace& place) override {
        const int folder = folder_of(place);
        // The missing folders, innermost first; a name that does not resolve (ENOENT, or
        // ENOTDIR for a file along the way) is missing until a folder or a file is met.
        std::vector<fs::path> missing;
        fs::path at = place.path;
        if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();  // a trailing separator
        while (!at.empty()) {
            const auto name = at.filename();
            if (name == "." || name == "..") {
                at = at.parent_path();
                continue;
            }
            auto st = stat_at(folder, at.c_str());
            if (st) {
                if (!S_ISDIR(st->st_mode)) return std::unexpected(ENOTDIR);
                break;
            }
            if (st.error() != ENOENT && st.error() != ENOTDIR) return std::unexpected(st.error());
            missing.push_back(at);
            const auto parent = at.parent_path();
            if (parent == at) break;  // the root itself is missing
            at = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdirat(folder, it->c_str(), 0777) == 0) continue;
            const int error = errno;
            // Made meanwhile by someone else: fine when it is a folder.
            auto st = stat_at(folder, it->c_str());
            if (error == EEXIST && st && S_ISDIR(st->st_mode)) continue;
            return std::unexpected(error);
        }
        return {};
    }

    std::expected<std::vector<FolderEntry>, int> list_folder(const FilePlace& place) override {
        return list_entries(place, std::numeric_limits<std::size_t>::max());
    }

    std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                   std::size_t max_entries) override {
        return list_entries(place, max_entries);
    }

    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        Fd f(::openat(folder_of(place), name_of(place), O_RDONLY | O_CLOEXEC));
        if (f.fd < 0) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
        // The size is a hint: the file may grow or shrink while we read it. One byte more than
        // the hint lets the end of the file show without another round.
        std::size_t want = (st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + 1;
        int error = 0;
        for (;;) {
            const std::size_t before = out.size();
            bool at_end = false;
            // Room the caller reserved beyond the file (for later growth in place) is mapped too.
            const std::size_t room = std::max(out.capacity(), before + want);
            // Bytes land straight in the string: no zero-filling of a large buffer first.
            out.resize_and_overwrite(before + want, [&](char* data, std::size_t size) {
                prepare_large_buffer(data + before, room - before);
                std::size_t used = before;
                while (used < size) {
                    ssize_t n = ::read(f.fd, data + used, size - used);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        error = errno;
                        break;
                    }
                    if (n == 0) {
                        at_end = true;
                        break;
                    }
                    used += static_cast<std::size_t>(n);
                }
                return used;
            });
            if (error != 0) return std::unexpected(error);
            if (at_end) return {};
            want = out.size() + 65536;  // the file grew: keep reading in larger steps
        }
    }

    std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        Fd f(::openat(folder_of(place), name_of(place), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (f.fd < 0) return std::unexpected(errno);
        if (auto written = write_all(f.fd, bytes); !written) return written;
        if (sync) {
            while (::fsync(f.fd) != 0) {
                if (errno != EINTR) return std::unexpected(errno);
            }
        }
        // A close error after a successful fsync cannot lose data; without fsync it may report
        // a deferred write error, which we pass on.
        if (::close(f.release()) != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }

    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        // O_EXCL also refuses a link at the name, dangling or not.
        Fd f(::openat(folder_of(place), name_of(place), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd < 0) return std::unexpected(errno);
        if (auto written = write_all(f.fd, bytes); !written) return written;
        if (sync) {
            while (::fsync(f.fd) != 0) {
                if (errno != EINTR) return std::unexpected(errno);
            }
        }
        if (::close(f.release()) != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }

    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        // Without O_NONBLOCK, opening a pipe would wait for a writer; for regular files the flag
        // changes nothing.
        int fd = ::openat(folder_of(place), name_of(place), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        ReadableFile file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(errno);
        if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
        if (!S_ISREG(st.st_mode)) return std::unexpected(NOT_A_REGULAR_FILE);
        return file;
    }

    std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) override {
        Fd f(::openat(folder_of(place), name_of(place), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (f.fd < 0) return std::unexpected(errno);
        return write_all(f.fd, bytes);
    }

    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        if (::renameat(folder_of(from), name_of(from), folder_of(to), name_of(to)) != 0) return std::unexpected(errno);
        return {};
    }

    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        const int from_folder = folder_of(from), to_folder = folder_of(to);
        if (::renameat2(from_folder, name_of(from), to_folder, name_of(to), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
        // File systems without the flag: a hard link never replaces either, then the old name goes.
        if (::linkat(from_folder, name_of(from), to_folder, name_of(to), 0) != 0) return std::unexpected(errno);
        (void)::unlinkat(from_folder, name_of(from), 0);  // the new name is in place; a leftover old name is harmless
        return {};
    }

    std::expected<void, int> remove_file(const FilePlace& place) override {
        if (::unlinkat(folder_of(place), name_of(place), 0) != 0) return std::unexpected(errno);
        return {};
    }

    void sync_parent_folder(const FilePlace& place) override {
        auto parent = place.path.parent_path();
        if (parent.empty()) parent = ".";
        Fd fd(::openat(folder_of(place), parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd < 0) return;
        while (::fsync(fd.fd) != 0 && errno == EINTR) {
        }
    }

    std::expected<OpenFolder, int> open_folder(const FilePlace& place) override {
        int fd = ::openat(folder_of(place), name_of(place), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        return OpenFolder(fd);
    }
};

}  // namespace

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::uint64_t, int> ReadableFile::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, int> ReadableFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    std::size_t used = 0;
    while (used < buffer.size()) {
        ssize_t n = ::pread(static_cast<int>(handle_), buffer.data() + used, buffer.size() - used,
                            static_cast<off_t>(offset + used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

std::FILE* open_append_stream(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) ::close(fd);
    return file;
}

}  // namespace vantrel
