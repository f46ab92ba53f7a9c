// The parts of the file system that are the same on every platform.
#include "platform/file_system.h"

#include <algorithm>

#include "platform/os_error.h"

namespace vantrel {

std::string file_error_text(int code) {
    if (code == WRITE_MADE_NO_PROGRESS) return "failed to write whole buffer";
    if (code == NOT_A_REGULAR_FILE) return "not a regular file";
    if (code == TOO_LARGE) return "larger than the limit";
    if (code == LEAVES_FOLDER) return "the path leads out of its folder";
    if (code == NOT_A_FOLDER) return "not a folder";
    if (code == OWNED_BY_ANOTHER_USER) return "it belongs to another user";
    if (code == WOULD_WAIT) return "the read would wait for the storage device";
    if (code == CLOSING) return "the program is closing";
    if (code == LINK_OF_ANOTHER_USER) return "a link of another user";
    if (code == CANNOT_EXCHANGE) return "the file system cannot exchange two files in one step";
    if (code == IS_A_LINK) return "it is a link";
    return os_error_text(code);
}

std::expected<std::string, int> read_whole_file(const FilePlace& place, FileSystem& files) {
    std::string out;
    if (auto read = files.read_file(place, out); !read) return std::unexpected(read.error());
    return out;
}

std::expected<std::string, int> read_regular_file(const FilePlace& place, FileSystem& files) {
    auto file = files.open_regular(place);
    if (!file) return std::unexpected(file.error());
    return read_open_file(*file);
}

std::expected<std::string, int> read_open_file(const ReadableFile& file) {
    auto size = file.size();
    if (!size) return std::unexpected(size.error());
    // The size is a hint: the file may grow while we read it, so read on until a short read.
    std::string out;
    std::size_t want = static_cast<std::size_t>(*size) + 1;
    for (;;) {
        const std::size_t before = out.size();
        out.resize(before + want);
        auto got = file.read_at(before, std::span<char>(out.data() + before, want));
        if (!got) return std::unexpected(got.error());
        out.resize(before + *got);
        if (*got < want) return out;
        want = 65536;
    }
}

std::expected<std::string, int> read_regular_file_up_to(const FilePlace& place, std::size_t max_bytes,
                                                        FileSystem& files) {
    auto file = files.open_regular(place);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    if (*size > max_bytes) return std::unexpected(TOO_LARGE);
    // Read on past the size until a short read: the file may grow meanwhile, and some report no
    // size at all (those of /proc). One byte beyond the limit tells a file that is too large.
    std::string out;
    std::size_t want = static_cast<std::size_t>(*size) + 1;
    for (;;) {
        const std::size_t before = out.size();
        want = std::min(want, max_bytes + 1 - before);
        out.resize(before + want);
        auto got = file->read_at(before, std::span<char>(out.data() + before, want));
        if (!got) return std::unexpected(got.error());
        out.resize(before + *got);
        if (out.size() > max_bytes) return std::unexpected(TOO_LARGE);
        if (*got < want) return out;
        want = 65536;
    }
}

}  // namespace vantrel
