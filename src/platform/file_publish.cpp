#include "platform/file_publish.h"

#include <algorithm>
#include <functional>
#include <string>

#include "platform/os_error.h"
#include "platform/random.h"

namespace vantrel {

namespace fs = std::filesystem;

class WritesInFlight::Entry {
public:
    Entry(WritesInFlight* owner, FileSystem& files) : owner_(owner), files_(files) {
        if (!owner_) return;
        std::lock_guard lock(owner_->mutex_);
        admitted_ = !owner_->closing_;
        if (admitted_) owner_->under_way_.push_back(this);
    }
    ~Entry() {
        if (!owner_ || !admitted_) return;
        std::lock_guard lock(owner_->mutex_);
        std::erase(owner_->under_way_, this);
        owner_->ended_.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool admitted() const { return admitted_; }

    // The temporary file's name, told before the file is made so that a cut removes it; false
    // once cut short (nothing is to be made then).
    bool making(const FilePlace& temporary) {
        if (!owner_) return true;
        std::lock_guard lock(owner_->mutex_);
        if (cut_) return false;
        temporary_ = temporary;
        return true;
    }

    // Whether the publication may still change its target; false once cut short.
    bool may_go_on() {
        if (!owner_) return true;
        std::lock_guard lock(owner_->mutex_);
        return !cut_;
    }

private:
    friend class WritesInFlight;

    WritesInFlight* owner_;
    FileSystem& files_;
    bool admitted_ = true;
    bool cut_ = false;                     // under the owner's lock
    std::optional<FilePlace> temporary_;  // under the owner's lock
};

void WritesInFlight::close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

std::size_t WritesInFlight::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    ended_.wait_for(lock, limit, [this] { return under_way_.empty(); });
    // The writers still under way are stuck (a slow disk, a hung network share): the process must
    // not wait for them, nor leave their half-written files in the user's folders.
    for (Entry* entry : under_way_) {
        entry->cut_ = true;
        if (entry->temporary_) (void)entry->files_.remove_file(*entry->temporary_);
    }
    return under_way_.size();
}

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

// The temporary file with the whole content, flushed; removed again when that fails. Absent with
// CLOSING when the publication was cut short before it made one.
std::expected<FilePlace, int> write_temporary(const FilePlace& target, std::string_view bytes, NewFileMode mode,
                                              WritesInFlight::Entry& entry, FileSystem& files) {
    FilePlace temporary = temporary_sibling(target);
    // Whatever stands at the name goes first; a folder there stays, as does an entry of another
    // user in a shared folder: neither is ours.
    (void)files.remove_file(temporary);
    if (!entry.making(temporary)) return std::unexpected(CLOSING);
    auto written = files.create_file(temporary, bytes, /*sync=*/true, mode.access, mode.permissions);
    // The name is taken by something not ours: a name of this write's own, made new as well.
    for (int tries = 0; !written && is_exists_error(written.error()) && tries < 8; ++tries) {
        auto own_part = random_hex(4);
        if (!own_part) break;
        temporary = temporary_sibling(target, *own_part);
        if (!entry.making(temporary)) return std::unexpected(CLOSING);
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
    WritesInFlight::Entry entry(options.in_flight, files);
    if (!entry.admitted()) return std::unexpected(CLOSING);
    std::lock_guard turn(target_lock(target));
    auto temporary = write_temporary(target, bytes, new_file_mode(target, access, options, files), entry, files);
    if (!temporary) return std::unexpected(temporary.error());
    if (!entry.may_go_on()) {
        (void)files.remove_file(*temporary);
        return std::unexpected(CLOSING);
    }
    auto renamed = mode == Publish::KeepExisting ? files.rename_no_replace(*temporary, target)
                                                 : files.rename(*temporary, target);
    if (renamed) {
        files.sync_parent_folder(target);
        return {};
    }
    // In a folder shared with others the rename fails over another user's file because it is
    // theirs; writing into it would hand them the content, so only the user's own file is
    // written in place. Not when the temporary file is gone (the exit step removed it): the
    // process is ending, and a write in place could be cut off half-way.
    const bool in_place = mode == Publish::ReplaceOrWriteOwn && !is_not_found_error(renamed.error()) &&
                          entry.may_go_on() && files.write_own_file(target, bytes).has_value();
    (void)files.remove_file(*temporary);
    if (in_place) return {};
    return std::unexpected(renamed.error());
}

}  // namespace vantrel
