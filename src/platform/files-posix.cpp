#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/memory.h"
#include "platform/os_error.h"

namespace vantrel {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    Fd f;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f.fd < 0) return std::unexpected(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(WRITE_MADE_NO_PROGRESS);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (sync) {
        while (::fsync(f.fd) != 0) {
            if (errno != EINTR) return std::unexpected(errno);
        }
    }
    int fd = f.fd;
    f.fd = -1;
    // A close error after a successful fsync cannot lose data; without fsync it may report a
    // deferred write error, which we pass on.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
}

std::expected<void, int> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

void sync_parent_folder(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

std::expected<void, int> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> append_whole_file(const std::filesystem::path& path, std::string& out) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno);
    // The size is a hint: the file may grow or shrink while we read it. One byte more than the
    // hint lets the end of the file show without another round.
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

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
    std::string out;
    if (auto read = append_whole_file(path, out); !read) return std::unexpected(read.error());
    return out;
}

std::string file_error_text(int code) {
    if (code == WRITE_MADE_NO_PROGRESS) return "failed to write whole buffer";
    if (code == NOT_A_REGULAR_FILE) return "not a regular file";
    return os_error_text(code);
}

std::expected<ReadableFile, int> ReadableFile::open(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a pipe would wait for a writer; for regular files the flag
    // changes nothing.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    ReadableFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(NOT_A_REGULAR_FILE);
    return file;
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = -1;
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

std::expected<std::string, int> read_regular_file(const std::filesystem::path& path) {
    auto file = ReadableFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    // The size is a hint: the file may grow while we read it, so read on until a short read.
    std::string out;
    std::size_t want = static_cast<std::size_t>(*size) + 1;
    for (;;) {
        const std::size_t before = out.size();
        out.resize(before + want);
        auto got = file->read_at(before, std::span<char>(out.data() + before, want));
        if (!got) return std::unexpected(got.error());
        out.resize(before + *got);
        if (*got < want) return out;
        want = 65536;
    }
}

std::expected<void, int> write_new_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    Fd f;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return std::unexpected(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(WRITE_MADE_NO_PROGRESS);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (sync) {
        while (::fsync(f.fd) != 0) {
            if (errno != EINTR) return std::unexpected(errno);
        }
    }
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
    // File systems without the flag: a hard link never replaces either, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    (void)::unlink(from.c_str());  // the new name is in place; a leftover old name is harmless
    return {};
}

}  // namespace vantrel
