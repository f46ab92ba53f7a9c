// The mirrored write and a move's ledger update: the file work and the ledger's in an order that
// neither a save of the user's meanwhile nor the program's end at any point (killed, a power
// cut) can turn into a lost edit or a false conflict.
//
// A mirrored write first looks at the file and judges it (mirror_verdict). To write, it records
// the new content's tag as pending (grants/mirror_ledger.h) and writes the new content beside
// the file (platform/file_publish.h, StagedFile); only then does it look at the file again, the
// check that counts, and replaces it in one step that brings out what stood there: when that is
// not the file checked (the user saved in between), it goes back and the write is refused, 409.
// So the ledger's saves lie before the check, and a user's save is never replaced unseen. Once
// the file is replaced the pending tag becomes the file's entry. A write that reached the disk
// but not that last step leaves the file carrying the pending tag, and the next mirrored write
// or move of it settles the entry from the file: the mirror's own write is not taken for the
// user's edit. A write that never reached the disk leaves the old entry, which the file still
// carries.
//
// A move does the same for its ledger update (LedgerMove): the destination's records are saved
// before the file moves, and settled from the file there at their next use.
//
// Both run under the ledger store's lock (the mirror lock), which the caller holds; they block
// for the file work. A ledger save that fails is logged ("mirror: ledger save failed: {}",
// "move: ledger save failed: {}") and held by the store, as everywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "grants/atomic_write.h"
#include "grants/mirror_ledger.h"
#include "platform/file_publish.h"
#include "platform/file_system.h"

namespace vantrel {

struct MirroredWrite {
    enum class Kind { Written, Unchanged, Refused };
    Kind kind;
    std::string_view reason;  // Refused only: REASON_NO_RECORD or REASON_CHANGED_ON_DISK
    // Written and Unchanged: the failure of the ledger's save (its text) when the record of this
    // content is on no disk, only held by the store until a later save succeeds; should the
    // program end before, the mirror no longer knows the file for its own.
    std::optional<std::string> unsaved;
};

struct MirroredWriteFailure {
    enum class Step {
        Read,   // the file there could not be read ("mirror read")
        // The write failed ("write"): the file is as before, or, failing in the replacement
        // itself, may hold the new content, which its pending record then settles.
        Write,
    };
    Step step;
    IoFailure io;
};

// Writes `content` to `target`, whose ledger key is `key`, unless the file there changed since
// the mirror last wrote it, before the write or while it was under way. The target's folder is
// created when missing.
std::expected<MirroredWrite, MirroredWriteFailure> mirrored_write(MirrorLedgerStore& store,
                                                                  const std::filesystem::path& ledger_file,
                                                                  const FilePlace& target, const std::string& key,
                                                                  std::string_view content,
                                                                  FileSystem& files = system_file_system(),
                                                                  const PublishOptions& options = {});

// The ledger's side of moving the file at `source`, keyed `from_key`, to the place keyed
// `to_key`. Made just before the file moves: when the ledger knows the file, the destination's
// key gets a pending record of the tag the moved file carries (its entry, settled first from
// the file when a mirrored write of it was pending), saved at once. Should the program end
// after the move and before finish(), the next use of the destination settles that record from
// the file there, as it does a mirrored write's; a file that the user moved there, without the
// bridge, has no such record. When the file cannot be read for the settling, its records go
// along unsettled, to be settled at the destination. The ledger file is left as it is when it
// knows nothing of the file.
class LedgerMove {
public:
    LedgerMove(MirrorLedgerStore& store, std::filesystem::path ledger_file, std::string from_key, std::string to_key,
               const FilePlace& source, FileSystem& files = system_file_system());

    // After the move: `moved` says whether the file now stands at the destination. Moved, the
    // destination's key holds the entry and the source's records go; not moved, the
    // destination's records are as they were. The failure's text when the ledger's record of
    // the move is on no disk (see MirroredWrite::unsaved).
    std::optional<std::string> finish(bool moved);

private:
    MirrorLedgerStore& store_;
    std::filesystem::path ledger_file_;
    std::string from_key_, to_key_;
    MirrorLedger ledger_;
    bool carries_ = false;  // the ledger knows the file: its records move
    std::optional<std::string> entry_, unsettled_;
    std::optional<std::string> to_entry_before_, to_pending_before_;
    bool changed_ = false;  // settled: there is something to save in any case
    bool saved_before_ = false;
};

}  // namespace vantrel
