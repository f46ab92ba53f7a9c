#include "grants/mirrored_write.h"

#include <utility>

#include "log/bridge_log.h"
#include "platform/os_error.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using WriteStep = MirroredWriteFailure::Step;

// The failure's text when the save failed (logged), else nothing.
std::optional<std::string> save_logged(MirrorLedgerStore& store, const fs::path& ledger_file,
                                       const MirrorLedger& ledger, std::string_view area,
                                       LedgerSave how = LedgerSave::Flushed) {
    auto saved = store.save(ledger_file, ledger, how);
    if (saved) return std::nullopt;
    std::string text = saved.error().description();
    bridge_log(std::string(area) + ": ledger save failed: " + text);
    return text;
}

// The file's bytes; absent when there is no file.
std::expected<std::optional<std::string>, int> disk_bytes(const FilePlace& place, FileSystem& files) {
    auto bytes = read_whole_file(place, files);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (is_not_found_error(bytes.error())) return std::optional<std::string>();
    return std::unexpected(bytes.error());
}

std::unexpected<MirroredWriteFailure> failure(WriteStep step, int code) {
    return std::unexpected(MirroredWriteFailure{step, io_failure(code)});
}

// How often a write judges the file again after it changed under the write, before it gives
// up and refuses: a file that keeps changing is being worked on.
constexpr int JUDGEMENTS = 3;

// One try at replacing the file that was judged, `judged` (absent: no file).
struct Try {
    // Published: the staged file, which keeps what came out of the target for its last look.
    std::optional<StagedFile> placed;
    std::optional<std::string> now;  // not published: the file as it stands now, to be judged
    // The failure, and whether the file is surely as it was (else it may hold the new content).
    std::optional<MirroredWriteFailure> failed;
    bool untouched = true;
};

Try replace_if_still(const FilePlace& target, const std::optional<std::string>& judged, std::string_view content,
                     FileSystem& files, const PublishOptions& options) {
    auto failed = [](WriteStep step, int code, bool untouched = true) {
        return Try{std::nullopt, std::nullopt, MirroredWriteFailure{step, io_failure(code)}, untouched};
    };
    (void)files.create_folders(target.parent());  // a failure shows as the write's
    auto staged = StagedFile::stage(target, content, NewFileAccess::Usual, files, options);
    if (!staged) return failed(WriteStep::Write, staged.error());

    // The check that the replacement rests on, as late as it can be: the new content is on the
    // disk already, and the replacement follows at once.
    auto check = open_for_check(target, files);
    if (!check) return failed(WriteStep::Read, check.error());
    // Not the file judged: it is judged again as the check found it.
    auto changed = [&]() -> Try {
        if (!*check) return Try{};
        auto now = (*check)->read();
        if (!now) return failed(WriteStep::Read, now.error());
        return Try{std::nullopt, std::move(*now)};
    };
    if (check->has_value() != judged.has_value()) return changed();
    if (*check) {
        auto same = (*check)->holds(*judged);
        if (!same) return failed(WriteStep::Read, same.error());
        if (!*same) return changed();
    }
    std::optional<SeenFile> seen;
    if (*check) seen = SeenFile{(*check)->status(), *judged};
    check->reset();  // not held open: Windows would refuse the user's save meanwhile
    auto published = staged->publish_if_unchanged(seen);
    if (!published) return failed(WriteStep::Write, published.error(), /*untouched=*/false);
    if (*published == StagedFile::Outcome::Published) return Try{std::move(*staged)};
    auto now = disk_bytes(target, files);
    if (!now) return failed(WriteStep::Read, now.error());
    return Try{std::nullopt, std::move(*now)};
}

}  // namespace

std::expected<MirroredWrite, MirroredWriteFailure> mirrored_write(MirrorLedgerStore& store, const fs::path& ledger_file,
                                                                  const FilePlace& target, const std::string& key,
                                                                  std::string_view content, FileSystem& files,
                                                                  const PublishOptions& options) {
    auto disk = disk_bytes(target, files);
    if (!disk) return failure(WriteStep::Read, disk.error());

    MirrorLedger ledger = store.load(ledger_file);
    const bool settled = settle_pending(ledger, key, *disk);
    std::optional<std::string> entry;
    if (auto found = ledger.find(key); found != ledger.end()) entry = found->second;

    const std::string tag = content_tag(content);
    const std::string pending = pending_key(key);
    std::optional<std::string> judged = std::move(*disk);
    std::optional<std::string> pending_unsaved;
    std::optional<StagedFile> placed;
    for (int judgement = 1;; ++judgement) {
        auto verdict = mirror_verdict(judged, content, entry);
        const bool gives_up = judgement > JUDGEMENTS && verdict.kind != MirrorVerdict::Kind::Unchanged;
        if (verdict.kind == MirrorVerdict::Kind::Refuse || gives_up) {
            // Nothing changes; a settled entry, this write's pending record or an earlier change
            // still waiting for its save is saved all the same.
            const bool recorded_pending = ledger.erase(pending) > 0;
            if (settled || recorded_pending || store.unsaved(ledger_file))
                (void)save_logged(store, ledger_file, ledger, "mirror");
            return MirroredWrite{MirroredWrite::Kind::Refused, gives_up ? REASON_CHANGED_ON_DISK : verdict.reason};
        }
        if (verdict.kind == MirrorVerdict::Kind::Unchanged) {
            ledger.insert_or_assign(key, tag);
            ledger.erase(pending);
            return MirroredWrite{MirroredWrite::Kind::Unchanged, {}, save_logged(store, ledger_file, ledger, "mirror")};
        }
        if (!ledger.contains(pending)) {
            // Recorded before the file changes, so that the file is known as the mirror's own
            // whenever the program ends from here on; and before the check, so that the saves
            // do not lie between the check and the replacement.
            ledger.insert_or_assign(pending, tag);
            pending_unsaved = save_logged(store, ledger_file, ledger, "mirror");
        }
        Try tried = replace_if_still(target, judged, content, files, options);
        if (tried.failed) {
            // A file that may hold the new content keeps the pending record, which settles it.
            if (tried.untouched) {
                ledger.erase(pending);
                (void)save_logged(store, ledger_file, ledger, "mirror");
            }
            return std::unexpected(*tried.failed);
        }
        if (tried.placed) {
            placed.emplace(std::move(*tried.placed));
            break;
        }
        // The file changed while the new content was written, or under the replacement itself
        // (a save of the user's): judged again as it stands now.
        judged = std::move(tried.now);
    }
    ledger.insert_or_assign(key, tag);
    ledger.erase(pending);
    // A pending record on the disk stands in for this save, should it fail or a power cut undo it.
    auto unsaved = save_logged(store, ledger_file, ledger, "mirror",
                               pending_unsaved ? LedgerSave::Flushed : LedgerSave::RenameUnflushed);
    if (!pending_unsaved) unsaved.reset();
    // The replaced file goes only now, after a last look, so that an editor that opened it before
    // the exchange and writes into it in place meanwhile (it gets no new name) is seen: its file
    // goes back and the write is refused, its ledger entry as before.
    if (placed && placed->release_replaced() == StagedFile::Outcome::TargetChanged) {
        if (entry) ledger.insert_or_assign(key, *entry);
        else ledger.erase(key);
        (void)save_logged(store, ledger_file, ledger, "mirror");
        return MirroredWrite{MirroredWrite::Kind::Refused, REASON_CHANGED_ON_DISK};
    }
    return MirroredWrite{MirroredWrite::Kind::Written, {}, std::move(unsaved)};
}

LedgerMove::LedgerMove(MirrorLedgerStore& store, fs::path ledger_file, std::string from_key, std::string to_key,
                       const FilePlace& source, FileSystem& files)
    : store_(store), ledger_file_(std::move(ledger_file)), from_key_(std::move(from_key)), to_key_(std::move(to_key)) {
    ledger_ = store_.load(ledger_file_);
    if (from_key_ == to_key_) return;  // a move that keeps the key keeps the records
    if (ledger_.contains(pending_key(from_key_))) {
        // The move leaves the content as it is: what the file holds now settles the pending
        // write. A file that cannot be read now (locked, a fault of the disk) is not "no file":
        // its pending record goes along unsettled, and is settled where the file goes.
        if (auto disk = disk_bytes(source, files)) changed_ = settle_pending(ledger_, from_key_, *disk);
    }
    if (auto found = ledger_.find(from_key_); found != ledger_.end()) entry_ = found->second;
    if (auto found = ledger_.find(pending_key(from_key_)); found != ledger_.end()) unsettled_ = found->second;
    carries_ = entry_ || unsettled_;
    if (!carries_) return;

    if (auto found = ledger_.find(to_key_); found != ledger_.end()) to_entry_before_ = found->second;
    if (auto found = ledger_.find(pending_key(to_key_)); found != ledger_.end()) to_pending_before_ = found->second;
    if (unsettled_) {
        // Two records to settle from: the pending tag, else the entry.
        ledger_.insert_or_assign(pending_key(to_key_), *unsettled_);
        if (entry_) ledger_.insert_or_assign(to_key_, *entry_);
    } else {
        ledger_.insert_or_assign(pending_key(to_key_), *entry_);
    }
    saved_before_ = !save_logged(store_, ledger_file_, ledger_, "move");
}

std::optional<std::string> LedgerMove::finish(bool moved) {
    if (!carries_) {
        // Nothing to carry and nothing waiting: the ledger file is left as it is.
        if (changed_ || store_.unsaved(ledger_file_)) (void)save_logged(store_, ledger_file_, ledger_, "move");
        return std::nullopt;
    }
    auto put = [this](const std::string& key, const std::optional<std::string>& value) {
        if (value) ledger_.insert_or_assign(key, *value);
        else ledger_.erase(key);
    };
    if (moved) {
        ledger_.erase(from_key_);
        ledger_.erase(pending_key(from_key_));
        if (!unsettled_) {
            ledger_.insert_or_assign(to_key_, *entry_);
            ledger_.erase(pending_key(to_key_));
        }
    } else {
        put(to_key_, to_entry_before_);
        put(pending_key(to_key_), to_pending_before_);
    }
    // Moved, the pending record saved before stands in for this save, as for a mirrored write.
    auto unsaved = save_logged(store_, ledger_file_, ledger_, "move",
                               moved && saved_before_ ? LedgerSave::RenameUnflushed : LedgerSave::Flushed);
    if (!moved || saved_before_) return std::nullopt;
    return unsaved;
}

}  // namespace vantrel
