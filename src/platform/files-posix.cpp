#include "platform/files.h"

#include <dirent.h>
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

}  // namespace vantrel

namespace vantrel {

std::expected<void, int> create_folders(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(ec.value());
    return {};
}

bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, std::string> list_folder_names(const std::filesystem::path& folder,
                                                                      std::size_t max_entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(os_error_text(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() == max_entries) {
            ::closedir(dir);
            return std::unexpected("the folder holds more than " + std::to_string(max_entries) + " entries");
        }
        names.emplace_back(name);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return std::unexpected(os_error_text(error));
    return names;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const std::string too_large = "the file is larger than " + std::to_string(max_bytes) + " bytes";
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large);
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read (or report no size at all, as /proc does).
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large);
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace vantrel
