#include "grants/atomic_write.h"

#include <functional>
#include <mutex>

#include "platform/os_error.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

FilePlace temporary_sibling(const FilePlace& target) {
    auto name = target.path.filename();
    std::string text = (name.empty() || name == "..") ? std::string("qv") : path_text(name);
    return target.sibling(path_from_utf8("." + text + ".qv-tmp"));
}

// Writers to one target share its temporary file name, so they take turns: without this, one
// writer could remove the other's half-written temporary file. The turn goes by the target's
// name alone, which is the same however the target was reached; targets are spread over a fixed
// set of locks, and two that share a lock merely wait for each other.
std::mutex& target_lock(const FilePlace& target) {
    static std::mutex locks[64];
    return locks[std::hash<std::filesystem::path::string_type>{}(target.path.filename().native()) % 64];
}

// The temporary file with the whole content, flushed; removed again when that fails.
std::expected<FilePlace, IoFailure> write_temporary(const FilePlace& target, std::string_view content,
                                                    FileSystem& files) {
    FilePlace temporary = temporary_sibling(target);
    // Whatever stands at the name goes first; a folder there stays and fails the creation.
    (void)files.remove_file(temporary);
    auto written = files.create_file(temporary, content, /*sync=*/true, NewFileAccess::Usual);
    if (!written) {
        if (!is_exists_error(written.error())) (void)files.remove_file(temporary);  // ours, partly written
        return std::unexpected(io_failure(written.error()));
    }
    return temporary;
}

}  // namespace

IoFailure io_failure(int code) {
    if (code < 0) return IoFailure{code, file_error_text(code)};
    return IoFailure{code, {}};
}

std::string IoFailure::description() const { return os_code > 0 ? os_error_text(os_code) : fixed_text; }

std::expected<void, IoFailure> write_file_atomic(const FilePlace& target, std::string_view content,
                                                 FileSystem& files) {
    std::lock_guard turn(target_lock(target));
    auto temporary = write_temporary(target, content, files);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    auto renamed = files.rename(*temporary, target);
    if (renamed) {
        files.sync_parent_folder(target);
        return {};
    }
    // The rename failed (for instance a folder holds the target's name): write in place, but
    // only into a file of the user's own. In a folder shared with others the rename fails over
    // another user's file because it is theirs; writing into it would hand them the content.
    auto in_place = files.write_own_file(target, content);
    (void)files.remove_file(*temporary);
    if (in_place) return {};
    return std::unexpected(io_failure(renamed.error()));
}

std::expected<void, IoFailure> write_new_file_atomic(const FilePlace& target, std::string_view content,
                                                     FileSystem& files) {
    std::lock_guard turn(target_lock(target));
    auto temporary = write_temporary(target, content, files);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    if (auto renamed = files.rename_no_replace(*temporary, target); !renamed) {
        (void)files.remove_file(*temporary);
        return std::unexpected(io_failure(renamed.error()));
    }
    files.sync_parent_folder(target);
    return {};
}

}  // namespace vantrel
