#include "grants/mirrored_write.h"

#include "log/bridge_log.h"
#include "platform/os_error.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

void save_logged(MirrorLedgerStore& store, const fs::path& ledger_file, const MirrorLedger& ledger,
                 std::string_view area) {
    if (auto saved = store.save(ledger_file, ledger); !saved)
        bridge_log(std::string(area) + ": ledger save failed: " + saved.error().description());
}

// The file's bytes; absent when there is no file.
std::expected<std::optional<std::string>, int> disk_bytes(const FilePlace& place, FileSystem& files) {
    auto bytes = read_whole_file(place, files);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (is_not_found_error(bytes.error())) return std::optional<std::string>();
    return std::unexpected(bytes.error());
}

}  // namespace

std::expected<MirroredWrite, MirroredWriteFailure> mirrored_write(MirrorLedgerStore& store, const fs::path& ledger_file,
                                                                  const FilePlace& target, const std::string& key,
                                                                  std::string_view content, FileSystem& files,
                                                                  const PublishOptions& options) {
    auto disk = disk_bytes(target, files);
    if (!disk) return std::unexpected(MirroredWriteFailure{MirroredWriteFailure::Step::Read, io_failure(disk.error())});

    MirrorLedger ledger = store.load(ledger_file);
    const bool settled = settle_pending(ledger, key, *disk);
    std::optional<std::string> entry;
    if (auto found = ledger.find(key); found != ledger.end()) entry = found->second;

    const std::string tag = content_tag(content);
    MirroredWrite done{MirroredWrite::Kind::Unchanged, {}};
    auto verdict = mirror_verdict(*disk, content, entry);
    switch (verdict.kind) {
        case MirrorVerdict::Kind::Refuse:
            // Nothing changes; a settled entry or an earlier change still waiting for its save
            // is saved all the same.
            if (settled || store.unsaved(ledger_file)) save_logged(store, ledger_file, ledger, "mirror");
            return MirroredWrite{MirroredWrite::Kind::Refused, verdict.reason};
        case MirrorVerdict::Kind::New:
        case MirrorVerdict::Kind::Overwrite: {
            // Recorded before the file changes, so that the file is known as the mirror's own
            // whenever the program ends from here on.
            ledger.insert_or_assign(pending_key(key), tag);
            save_logged(store, ledger_file, ledger, "mirror");
            (void)files.create_folders(target.parent());  // a failure shows as the write's
            if (auto written = write_file_atomic(target, content, files, options); !written) {
                ledger.erase(pending_key(key));
                save_logged(store, ledger_file, ledger, "mirror");
                return std::unexpected(MirroredWriteFailure{MirroredWriteFailure::Step::Write, written.error()});
            }
            done.kind = MirroredWrite::Kind::Written;
            break;
        }
        case MirrorVerdict::Kind::Unchanged:
            break;
    }
    ledger.insert_or_assign(key, tag);
    ledger.erase(pending_key(key));
    save_logged(store, ledger_file, ledger, "mirror");
    return done;
}

void carry_ledger_entry(MirrorLedgerStore& store, const fs::path& ledger_file, const std::string& from_key,
                        const std::string& to_key, const FilePlace& moved, FileSystem& files) {
    MirrorLedger ledger = store.load(ledger_file);
    bool changed = false;
    if (ledger.contains(pending_key(from_key))) {
        // The file is unchanged by the move: what it holds now settles the pending write.
        auto disk = disk_bytes(moved, files);
        changed = settle_pending(ledger, from_key, disk ? *disk : std::nullopt);
    }
    if (auto entry = ledger.find(from_key); entry != ledger.end()) {
        std::string tag = std::move(entry->second);
        ledger.erase(entry);
        ledger.insert_or_assign(to_key, std::move(tag));
        ledger.erase(pending_key(to_key));
        changed = true;
    }
    // Nothing to carry and nothing waiting: the ledger file is left as it is.
    if (!changed && !store.unsaved(ledger_file)) return;
    save_logged(store, ledger_file, ledger, "move");
}

}  // namespace vantrel
