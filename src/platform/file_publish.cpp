#include "platform/file_publish.h"

#include <functional>
#include <string>

#include "platform/os_error.h"
#include "platform/random.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

fs::path target_name(const FilePlace& target) {
    const auto name = target.path.filename();
    return (name.empty() || name == "..") ? fs::path("qv") : name;
}

FilePlace temporary_sibling(const FilePlace& target, std::string_view own_part = {}) {
    fs::path temporary = ".";
    temporary += target_name(target);
    if (!own_part.empty()) {
        temporary += ".";
        temporary += std::string(own_part);
    }
    temporary += ".qv-tmp";
    return target.sibling(temporary);
}

// Publications of one target share its temporary name, so they take turns: without this, one
// could remove the other's half-written temporary file. The turn goes by the target's name
// alone, which is the same however the target was reached; targets are spread over a fixed set
// of locks, and two that share a lock merely wait for each other.
std::mutex& target_lock(const FilePlace& target) {
    static std::mutex locks[64];
    return locks[std::hash<fs::path::string_type>{}(target.path.filename().native()) % 64];
}

struct NewFileMode {
    NewFileAccess access;
    std::optional<fs::perms> permissions;
};

// A replaced file's permissions go to its successor; the successor is the user's alone until
// it has them.
NewFileMode new_file_mode(const FilePlace& target, NewFileAccess access, const PublishOptions& options,
                          FileSystem& files) {
    if (options.permissions) return {NewFileAccess::UserOnly, options.permissions};
    if (access == NewFileAccess::Usual) {
        if (auto old = files.status(target); old && old->kind == FileKind::Regular)
            return {NewFileAccess::UserOnly, old->permissions & fs::perms::all};
    }
    return {access, std::nullopt};
}

// The temporary file with the whole content, flushed; removed again when that fails.
std::expected<FilePlace, int> write_temporary(const FilePlace& target, std::string_view bytes, NewFileMode mode,
                                              FileSystem& files) {
    FilePlace temporary = temporary_sibling(target);
    // Whatever stands at the name goes first; a folder there stays, as does an entry of another
    // user in a shared folder: neither is ours.
    (void)files.remove_file(temporary);
    auto written = files.create_file(temporary, bytes, /*sync=*/true, mode.access, mode.permissions);
    // The name is taken by something not ours: a name of this write's own, made new as well.
    for (int tries = 0; !written && is_exists_error(written.error()) && tries < 8; ++tries) {
        auto own_part = random_hex(4);
        if (!own_part) break;
        temporary = temporary_sibling(target, *own_part);
        written = files.create_file(temporary, bytes, /*sync=*/true, mode.access, mode.permissions);
    }
    if (!written) {
        if (!is_exists_error(written.error())) (void)files.remove_file(temporary);  // ours, partly written
        return std::unexpected(written.error());
    }
    return temporary;
}

}  // namespace

std::expected<void, int> publish_file(const FilePlace& target, std::string_view bytes, Publish mode,
                                      NewFileAccess access, FileSystem& files, const PublishOptions& options) {
    std::lock_guard turn(target_lock(target));
    auto temporary = write_temporary(target, bytes, new_file_mode(target, access, options, files), files);
    if (!temporary) return std::unexpected(temporary.error());
    auto renamed = mode == Publish::KeepExisting ? files.rename_no_replace(*temporary, target)
                                                 : files.rename(*temporary, target);
    if (renamed) {
        files.sync_parent_folder(target);
        return {};
    }
    // In a folder shared with others the rename fails over another user's file because it is
    // theirs; writing into it would hand them the content, so only the user's own file is
    // written in place.
    const bool in_place = mode == Publish::ReplaceOrWriteOwn && files.write_own_file(target, bytes).has_value();
    (void)files.remove_file(*temporary);
    if (in_place) return {};
    return std::unexpected(renamed.error());
}

}  // namespace vantrel
