// The mirror ledger: for every file that a mirrored write put on disk, the tag of the content it
// wrote, so that a later mirrored write overwrites a differing file only when the user has not
// changed it since. The ledger lives in a file of the per-user data folder and is loaded, changed
// and saved within one request; nothing of it is kept in memory. Every mirrored write and every
// move holds mirror_lock() around its file work and ledger update, so loads and saves of the
// ledger never overlap. The other functions are pure or touch only the paths they are given.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "grants/atomic_write.h"

namespace vantrel {

// Mirror key -> content tag, in ascending byte order of the key.
using MirrorLedger = std::map<std::string, std::string>;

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

// mirror-ledger.json in the per-user data folder (pg/app_data_dir.h); absent when there is no
// such folder.
std::optional<std::filesystem::path> ledger_path(const std::optional<std::filesystem::path>& data_dir);

// Never fails: a missing, unreadable or malformed file (or anything but a regular file) is the
// empty ledger.
MirrorLedger load_ledger(const std::filesystem::path& path, FileSystem& files = system_file_system());

// The file's exact layout: sorted members, two-space indent, no final line break, "{}" when empty.
std::string serialize_ledger(const MirrorLedger& ledger);

// Writes through mirror-ledger.json.qv-tmp beside the ledger (made new, private to the user and
// flushed) and a rename over it; a failed save leaves no temporary file.
std::expected<void, IoFailure> save_ledger(const std::filesystem::path& path, const MirrorLedger& ledger,
                                          FileSystem& files = system_file_system());

struct MirrorVerdict {
    enum class Kind { New, Unchanged, Overwrite, Refuse };
    Kind kind;
    std::string_view reason;  // Refuse only

    bool operator==(const MirrorVerdict&) const = default;
};

MirrorVerdict mirror_verdict(const std::optional<std::string>& disk, std::string_view content,
                             const std::optional<std::string>& entry);

// The one process-wide lock over mirrored writes and moves with their ledger updates. Take it
// only after the bearer gate and the grant checks; the bridge log's lock nests inside it.
std::mutex& mirror_lock();

}  // namespace vantrel
