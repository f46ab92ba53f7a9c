/*
 * Standard output as descriptor 1: written whole, examined with fstat, and replaced through dup2
 * so both streams can follow a moved log file.
 */
#include "platform/stdout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/descriptor_write-posix.h"
#include "platform/file_system.h"

namespace vantrel {

void write_stdout(std::string_view text) { (void)write_all_to(STDOUT_FILENO, text); }  // best effort

std::optional<std::uint64_t> stdout_file_size() {
    struct stat st {};
    // A pipe or terminal has no size worth reporting, so only a regular file gives one.
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool stdout_is_file_at(const std::filesystem::path& path) {
    struct stat out {}, named {};
    // lstat, not stat: a symbolic link at the path is not followed, so a link to the output file
    // never matches.
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(named.st_mode) && out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

std::expected<void, int> redirect_output_to(const std::filesystem::path& path) {
    auto file = open_append_stream(path);
    if (!file) return std::unexpected(file.error());
    const int fd = ::fileno(*file);
    int error = 0;
    // Our own descriptor is closed either way; descriptors 1 and 2 keep the file open.
    if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) error = errno;
    std::fclose(*file);
    if (error != 0) return std::unexpected(error);
    return {};
}

}  // namespace vantrel
