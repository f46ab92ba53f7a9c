// The mirror ledger: for every file that a mirrored write put on disk, the tag of the content it
// wrote, so that a later mirrored write overwrites a differing file only when the user has not
// changed it since. The ledger lives in a file of the per-user data folder and is loaded, changed
// and saved within one request; only a ledger whose save failed is kept in memory, by the
// MirrorLedgerStore, until a later save of it succeeds. Every mirrored write and every move holds
// the store's lock (the mirror lock) around its file work and ledger update, so loads and saves
// of the ledger never overlap. The other functions are pure or touch only the paths they are
// given.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "grants/io_failure.h"
#include "platform/file_system.h"

namespace vantrel {

// Mirror key -> content tag, in ascending byte order of the key. Beside the files' entries it
// holds a pending entry for each mirrored write or move under way (pending_key): the tag of the
// content it is about to put at that key's file (grants/mirrored_write.h).
using MirrorLedger = std::map<std::string, std::string>;

// The member of a pending entry is its file's key after "pending:". No file's key starts so (a
// resolved path's key starts with a backslash, a drive letter and a colon, or "unc\"), and the
// value is a tag like any other, so the file stays an object of strings: a ledger written before
// pending entries existed is read as it was, and a reader that knows nothing of them keeps them
// as entries that no file matches.
inline constexpr std::string_view PENDING_PREFIX = "pending:";
std::string pending_key(std::string_view key);

// Settles the pending entry of a key against the file now on disk: a file that carries the
// pending tag holds what the mirror wrote or moved there, whose ledger update never came (the
// program ended in between), and that tag becomes the file's entry; otherwise that write or move
// never reached the disk and the file's entry stands. The pending entry goes either way. Whether
// the ledger changed.
bool settle_pending(MirrorLedger& ledger, const std::string& key, const std::optional<std::string>& disk);

inline constexpr std::string_view LEDGER_FILE_NAME = "mirror-ledger.json";

inline constexpr std::string_view REASON_NO_RECORD =
    "the file exists and differs from the database copy, and the mirror has no record of writing it, so the disk "
    "copy may be newer; left untouched";
inline constexpr std::string_view REASON_CHANGED_ON_DISK =
    "the file changed on disk after the mirror last wrote it, so the database copy may be older; left untouched";

// The ledger key of a resolved path: without a leading \\?\, slashes turned into backslashes,
// lowercased by the full Unicode mapping. A stored format: keep it stable.
std::string mirror_key(const std::filesystem::path& path);

// "fnv1a64:{16 hex digits}:{byte count}".
std::string content_tag(std::string_view bytes);

// mirror-ledger.json in the per-user data folder (program/app_data_dir.h); absent when there is no
// such folder.
std::optional<std::filesystem::path> ledger_path(const std::optional<std::filesystem::path>& data_dir);

// Never fails: a missing, unreadable or malformed file (or anything but a regular file) is the
// empty ledger.
MirrorLedger load_ledger(const std::filesystem::path& path, FileSystem& files = system_file_system());

// The file's exact layout: sorted members, two-space indent, no final line break, "{}" when empty.
std::string serialize_ledger(const MirrorLedger& ledger);

// How far a save goes before it returns.
enum class LedgerSave {
    Flushed,  // the new ledger and its rename over the old one are on the storage device
    // The new ledger is, its rename is left to the file system's own time: a power cut may bring
    // the ledger of the save before back, whole. For a save whose loss a pending record that is on
    // the device already makes good (the last save of a mirrored write or a move).
    RenameUnflushed,
};

// Publishes the ledger whole (platform/file_publish.h): through .mirror-ledger.json.qv-tmp beside
// it, made new, private to the user and flushed, and a rename over it; a failed save leaves no
// temporary file.
std::expected<void, IoFailure> save_ledger(const std::filesystem::path& path, const MirrorLedger& ledger,
                                          FileSystem& files = system_file_system(),
                                          LedgerSave how = LedgerSave::Flushed);

struct MirrorVerdict {
    enum class Kind { New, Unchanged, Overwrite, Refuse };
    Kind kind;
    std::string_view reason;  // Refuse only

    bool operator==(const MirrorVerdict&) const = default;
};

MirrorVerdict mirror_verdict(const std::optional<std::string>& disk, std::string_view content,
                             const std::optional<std::string>& entry);

// The ledger as mirrored writes and moves use it. The file is the record: each use reads it anew,
// so an edit or a removal of it counts. But a save that fails (a full disk) leaves the file behind
// what was written meanwhile, and a later write of the same file would find no record of it and
// be refused. So the ledger of a failed save is held here and stands in for the file: every later
// use reads the held copy and saves it again, until a save succeeds and the file is the record
// once more.
//
// The bridge state holds the one store of the process. Its lock, the mirror lock, is held by
// every mirrored write and move around its file work and its use of the ledger; take it only
// after the bearer gate and the grant checks (the bridge log's lock nests inside it). The other
// members are called only under it.
class MirrorLedgerStore {
public:
    explicit MirrorLedgerStore(FileSystem& files = system_file_system()) : files_(files) {}

    std::mutex& lock() { return lock_; }

    // The held copy for this path when there is one, else the file's ledger (load_ledger).
    MirrorLedger load(const std::filesystem::path& path);

    // Whether the ledger at this path has changes that no save has yet put in the file.
    bool unsaved(const std::filesystem::path& path) const;

    // save_ledger; when it fails the ledger is held for the next use, when it succeeds nothing
    // is held for this path any more.
    std::expected<void, IoFailure> save(const std::filesystem::path& path, const MirrorLedger& ledger,
                                        LedgerSave how = LedgerSave::Flushed);

private:
    struct Held {
        std::filesystem::path path;
        MirrorLedger ledger;
    };

    std::mutex lock_;
    FileSystem& files_;
    std::optional<Held> held_;
};

}  // namespace vantrel
