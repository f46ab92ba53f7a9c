#include "platform/file_publish.h"

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <utility>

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

    // Before the first step that changes the target: false once cut short (the temporary file
    // is gone then). From here on the exit step lets the publication end and leaves the
    // temporary name alone, which may soon hold the file that stood at the target.
    bool commit() {
        if (!owner_) return true;
        std::lock_guard lock(owner_->mutex_);
        if (cut_) return false;
        committed_ = true;
        temporary_.reset();
        return true;
    }

private:
    friend class WritesInFlight;

    WritesInFlight* owner_;
    FileSystem& files_;
    bool admitted_ = true;
    bool cut_ = false;                     // under the owner's lock
    bool committed_ = false;               // under the owner's lock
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
    std::size_t cut = 0;
    for (Entry* entry : under_way_) {
        if (entry->committed_) continue;
        entry->cut_ = true;
        ++cut;
        if (entry->temporary_) (void)entry->files_.remove_file(*entry->temporary_);
    }
    // Those already changing their targets are a few steps from their end, and stopping them
    // there would do the harm that the cut above avoids.
    ended_.wait_for(lock, limit, [this] {
        return std::all_of(under_way_.begin(), under_way_.end(), [](const Entry* entry) { return entry->cut_; });
    });
    return cut;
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

// Whether a file is, by all that its status tells, the one a check saw and as it saw it. The
// time of the last change of status is not compared: a rename sets it.
bool same_version(const FileStatus& now, const FileStatus& seen) {
    return now.kind == seen.kind && now.identity == seen.identity && now.size == seen.size &&
           now.modified == seen.modified;
}

constexpr std::size_t COMPARE_PIECE = 64 * 1024;

// Whether the open file holds exactly `bytes` now; read piece by piece, without a copy of it.
std::expected<bool, int> file_holds(const ReadableFile& file, std::string_view bytes) {
    char piece[COMPARE_PIECE];
    std::uint64_t at = 0;
    for (;;) {
        auto got = file.read_at(at, std::span<char>(piece, sizeof piece));
        if (!got) return std::unexpected(got.error());
        if (*got > bytes.size() - at || std::string_view(piece, *got) != bytes.substr(at, *got)) return false;
        at += *got;
        if (*got < sizeof piece) return at == bytes.size();
    }
}

}  // namespace

std::expected<void, int> publish_file(const FilePlace& target, std::string_view bytes, Publish mode,
                                      NewFileAccess access, FileSystem& files, const PublishOptions& options) {
    auto staged = StagedFile::stage(target, bytes, access, files, options);
    if (!staged) return std::unexpected(staged.error());
    return staged->publish(mode);
}

std::expected<std::string, int> CheckedFile::read() const { return read_open_file(file_); }

std::expected<bool, int> CheckedFile::holds(std::string_view bytes) const { return file_holds(file_, bytes); }

std::expected<std::optional<CheckedFile>, int> open_for_check(const FilePlace& place, FileSystem& files) {
    auto file = files.open_regular(place);
    if (!file) {
        if (is_not_found_error(file.error())) return std::optional<CheckedFile>();
        return std::unexpected(file.error());
    }
    auto status = file->status();
    if (!status) return std::unexpected(status.error());
    return std::optional<CheckedFile>(CheckedFile(std::move(*file), *status));
}

StagedFile::StagedFile(const FilePlace& target, std::string_view bytes, FileSystem& files,
                       const PublishOptions& options)
    : files_(files),
      target_(target),
      bytes_(bytes),
      entry_(std::make_unique<WritesInFlight::Entry>(options.in_flight, files)),
      flush_folder_(options.flush_folder) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : files_(other.files_),
      target_(std::move(other.target_)),
      bytes_(other.bytes_),
      entry_(std::move(other.entry_)),
      turn_(std::move(other.turn_)),
      temporary_(std::move(other.temporary_)),
      holds_(std::exchange(other.holds_, Holds::Nothing)),
      replaced_(std::exchange(other.replaced_, std::nullopt)),
      flush_folder_(other.flush_folder_) {}

StagedFile::~StagedFile() {
    // What a replacement brought out goes too: the file that was replaced, or the user's file
    // that a later save of theirs replaced. What is not known stays.
    if (temporary_ && (holds_ == Holds::Content || holds_ == Holds::Replaced)) (void)files_.remove_file(*temporary_);
}

std::expected<StagedFile, int> StagedFile::stage(const FilePlace& target, std::string_view bytes, NewFileAccess access,
                                                 FileSystem& files, const PublishOptions& options) {
    StagedFile staged(target, bytes, files, options);
    if (!staged.entry_->admitted()) return std::unexpected(CLOSING);
    staged.turn_ = std::unique_lock(target_lock(target));
    auto temporary =
        write_temporary(target, bytes, new_file_mode(target, access, options, files), *staged.entry_, files);
    if (!temporary) return std::unexpected(temporary.error());
    staged.temporary_ = *temporary;
    staged.holds_ = Holds::Content;
    return staged;
}

void StagedFile::flush_folder() {
    if (flush_folder_) files_.sync_parent_folder(target_);
}

std::expected<void, int> StagedFile::publish(Publish mode) {
    // Cut short by the exit step, which removed the temporary file.
    if (!entry_->commit()) {
        holds_ = Holds::Nothing;
        return std::unexpected(CLOSING);
    }
    auto renamed = mode == Publish::KeepExisting ? files_.rename_no_replace(*temporary_, target_)
                                                 : files_.rename(*temporary_, target_);
    if (renamed) {
        holds_ = Holds::Nothing;
        flush_folder();
        return {};
    }
    if (mode != Publish::ReplaceOrWriteOwn || is_not_found_error(renamed.error()))
        return std::unexpected(renamed.error());
    return in_place(renamed.error());
}

// In a folder shared with others the rename fails over another user's file because it is
// theirs; writing into it would hand them the content, so only the user's own file is written
// in place (and its old bytes kept until the new ones are whole). The error is the rename's.
std::expected<void, int> StagedFile::in_place(int rename_error) {
    if (!files_.write_own_file(target_, bytes_)) return std::unexpected(rename_error);
    return {};
}

std::expected<StagedFile::Outcome, int> StagedFile::publish_if_unchanged(const std::optional<SeenFile>& seen) {
    if (!entry_->commit()) {
        holds_ = Holds::Nothing;
        return std::unexpected(CLOSING);
    }
    if (!seen) {
        auto renamed = files_.rename_no_replace(*temporary_, target_);
        if (!renamed) {
            if (is_exists_error(renamed.error())) return Outcome::TargetChanged;
            return std::unexpected(renamed.error());
        }
        holds_ = Holds::Nothing;
        flush_folder();
        return published();
    }
    auto mine = files_.link_status(*temporary_);
    if (!mine) return std::unexpected(mine.error());
    auto exchanged = files_.exchange(*temporary_, target_);
    if (!exchanged) {
        if (is_not_found_error(exchanged.error())) return Outcome::TargetChanged;
        // No exchange here: a plain replacement, right after a last look at the target.
        if (!still_as_seen(target_, *seen, /*follow_link=*/true)) return Outcome::TargetChanged;
        if (exchanged.error() == CANNOT_EXCHANGE) {
            if (auto renamed = files_.rename(*temporary_, target_); !renamed) return std::unexpected(renamed.error());
            holds_ = Holds::Nothing;
            flush_folder();
            return published();
        }
        if (auto written = in_place(exchanged.error()); !written) return std::unexpected(written.error());
        return published();
    }
    holds_ = Holds::Replaced;
    auto came_out = files_.link_status(*temporary_);
    if (came_out && still_as_seen(*temporary_, *seen, /*follow_link=*/false)) {
        flush_folder();
        // Kept until release_replaced(), which looks at it a last time.
        if (set_aside()) replaced_ = Replaced{*seen, mine->identity, came_out->identity};
        return published();
    }
    // A save slipped in between the check and the exchange: what came out goes back.
    if (!put_back(mine->identity, came_out ? std::optional(came_out->identity) : std::nullopt))
        holds_ = Holds::Unknown;
    flush_folder();
    return Outcome::TargetChanged;
}

// The temporary name, with the turn that guards it, is left to the target's other publications
// once this one is published: the caller may go on to publish other files whose turn is this one
// (its ledger's), and a thread that took a turn twice would wait for itself. Nothing of this
// publication stays at that name: what came out of the target stands aside under a name of its
// own, or goes now.
StagedFile::Outcome StagedFile::published() {
    if (!replaced_ && holds_ != Holds::Nothing) {
        (void)files_.remove_file(*temporary_);
        holds_ = Holds::Nothing;
    }
    if (turn_.owns_lock()) turn_.unlock();
    return Outcome::Published;
}

// Moves what came out of the target to a name beside it of its own, made as write_temporary makes
// one when the usual name is taken.
bool StagedFile::set_aside() {
    for (int tries = 0; tries < 8; ++tries) {
        auto own_part = random_hex(4);
        if (!own_part) return false;
        FilePlace aside = temporary_sibling(target_, *own_part);
        auto moved = files_.rename_no_replace(*temporary_, aside);
        if (moved) {
            temporary_ = aside;
            return true;
        }
        if (!is_exists_error(moved.error())) return false;
    }
    return false;
}

StagedFile::Outcome StagedFile::release_replaced() {
    if (!replaced_ || holds_ != Holds::Replaced) return Outcome::Published;
    const Replaced replaced = *std::exchange(replaced_, std::nullopt);
    if (still_as_seen(*temporary_, replaced.seen, /*follow_link=*/false)) {
        (void)files_.remove_file(*temporary_);
        holds_ = Holds::Nothing;
        return Outcome::Published;
    }
    // Written into since the exchange: it goes back, unless a save replaced the new file meanwhile.
    if (!put_back(replaced.put_in, replaced.came_out)) holds_ = Holds::Unknown;
    flush_folder();
    return Outcome::TargetChanged;
}

// Whether the file at `place` is the one the check saw, as the check saw it: by its status, by
// its bytes, and by its status once more, the last look before the step that rests on it. A
// look that fails counts as a change: the file then stays where it stands.
bool StagedFile::still_as_seen(const FilePlace& place, const SeenFile& seen, bool follow_link) {
    auto look = [&] {
        auto now = follow_link ? files_.status(place) : files_.link_status(place);
        return now && same_version(*now, seen.status);
    };
    if (!look()) return false;
    {
        auto file = files_.open_regular(place);
        if (!file) return false;
        auto opened = file->status();
        if (!opened || !same_version(*opened, seen.status)) return false;
        auto same = file_holds(*file, seen.content);
        if (!same || !*same) return false;
    }
    return look();
}

// Exchanges again until what comes out of the target is what was put in last: a save that
// replaced the target in the meantime is newer than the file being put back, so it goes back in
// turn. The temporary name then holds the staged content or a file that a later save replaced.
// False when that cannot be made sure of; the temporary name may hold the newest file then.
bool StagedFile::put_back(FileIdentity in_target, std::optional<FileIdentity> came_out) {
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        if (!files_.exchange(*temporary_, target_)) return false;
        auto out = files_.link_status(*temporary_);
        if (!out) return false;
        if (out->identity == in_target) return true;
        if (!came_out) return false;
        in_target = *came_out;
        came_out = out->identity;
    }
    return false;
}

}  // namespace vantrel
