// The mirrored write and a move's ledger update: the file work and the ledger's in an order that
// the program's end at any point (killed, a power cut) cannot turn into a false conflict. Before
// a mirrored write replaces the file it records the new content's tag as pending
// (grants/mirror_ledger.h); once the file is replaced the tag becomes the file's entry. A write
// that reached the disk but not that last step leaves the file carrying the pending tag, and the
// next mirrored write or move of it settles the entry from the file: the mirror's own write is
// not taken for the user's edit. A write that never reached the disk leaves the old entry, which
// the file still carries.
//
// Both run under the ledger store's lock (the mirror lock), which the caller holds; they block
// for the file work. A ledger save that fails is logged ("mirror: ledger save failed: {}",
// "move: ledger save failed: {}") and held by the store, as everywhere.
#pragma once

#include <expected>
#include <filesystem>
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
};

struct MirroredWriteFailure {
    enum class Step {
        Read,   // the file there could not be read ("mirror read")
        Write,  // the write failed ("write"); the ledger is as before
    };
    Step step;
    IoFailure io;
};

// Writes `content` to `target`, whose ledger key is `key`, unless the file there changed since
// the mirror last wrote it. The target's folder is created when missing.
std::expected<MirroredWrite, MirroredWriteFailure> mirrored_write(MirrorLedgerStore& store,
                                                                  const std::filesystem::path& ledger_file,
                                                                  const FilePlace& target, const std::string& key,
                                                                  std::string_view content,
                                                                  FileSystem& files = system_file_system(),
                                                                  const PublishOptions& options = {});

// After a file was moved from the place keyed `from_key` to `moved`, keyed `to_key`: its entry
// goes with it, settled first when a mirrored write of it was pending. The ledger file is left
// as it is when it knows nothing of the file.
void carry_ledger_entry(MirrorLedgerStore& store, const std::filesystem::path& ledger_file, const std::string& from_key,
                        const std::string& to_key, const FilePlace& moved, FileSystem& files = system_file_system());

}  // namespace vantrel
