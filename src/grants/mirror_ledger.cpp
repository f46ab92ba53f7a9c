/*
 * Derives ledger keys from resolved paths and content tags from FNV-1a hashes, reads the ledger
 * file leniently and publishes it whole. mirror_verdict and settle_pending judge the file on disk
 * against ledger entries. MirrorLedgerStore wraps load and save so that the ledger of a failed
 * save stays in memory and is served to later loads of that path.
 */
#include "grants/mirror_ledger.h"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/file_publish.h"
#include "text/json_text.h"
#include "text/path_text.h"
#include "text/unicode_class.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

}  // namespace

std::string mirror_key(const fs::path& path) {
    std::string text = path_text(path);
    // For example, \\?\C:/Work/Notes.txt becomes c:\work\notes.txt, so both spellings of a path
    // share one key.
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return unicode_lower(text);
}

std::string content_tag(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // FNV-1a works one byte at a time: xor the byte in, then multiply by the 64-bit prime,
    // wrapping modulo 2^64.
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    char hex[17];
    // Sixteen zero-padded digits and the terminator fill hex exactly, and a three-byte input gives
    // a tag ending in ":3".
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("fnv1a64:") + hex + ":" + std::to_string(bytes.size());
}

std::optional<fs::path> ledger_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / LEDGER_FILE_NAME;
}

MirrorLedger load_ledger(const fs::path& path, FileSystem& files) {
    auto bytes = read_whole_file(path, files);
    // The JSON reader would skip a byte-order mark; the format has none, so such a file is
    // not a ledger.
    if (!bytes || bytes->starts_with("\xEF\xBB\xBF")) return {};
    // With exceptions off, bad JSON yields a discarded value, which is not an object, so it too
    // becomes the empty ledger.
    nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    MirrorLedger ledger;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        // A single non-string member discards the whole file, not just that entry.
        if (!it.value().is_string()) return {};
        ledger.insert_or_assign(it.key(), it.value().get<std::string>());
    }
    return ledger;
}

std::string serialize_ledger(const MirrorLedger& ledger) {
    if (ledger.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, tag] : ledger) {
        if (!first) out += ",\n";
        first = false;
        out += "  ";
        append_json_string(out, key);
        out += ": ";
        append_json_string(out, tag);
    }
    out += "\n}";
    return out;
}

std::expected<void, IoFailure> save_ledger(const fs::path& path, const MirrorLedger& ledger, FileSystem& files,
                                          LedgerSave how) {
    // The folder must exist before publishing, since the temporary file is made beside the ledger.
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = files.create_folders(parent); !made) return std::unexpected(io_failure(made.error()));
    }
    PublishOptions options;
    options.flush_folder = how == LedgerSave::Flushed;
    if (auto published =
            publish_file(path, serialize_ledger(ledger), Publish::Replace, NewFileAccess::UserOnly, files, options);
        !published)
        return std::unexpected(io_failure(published.error()));
    return {};
}

std::string pending_key(std::string_view key) { return std::string(PENDING_PREFIX) + std::string(key); }

bool settle_pending(MirrorLedger& ledger, const std::string& key, const std::optional<std::string>& disk) {
    auto pending = ledger.find(pending_key(key));
    if (pending == ledger.end()) return false;
    // A missing file or a different tag keeps the old entry. The result is true whenever a pending
    // entry existed, even if only that entry was erased.
    if (disk && content_tag(*disk) == pending->second) ledger.insert_or_assign(key, pending->second);
    ledger.erase(pending);
    return true;
}

MirrorVerdict mirror_verdict(const std::optional<std::string>& disk, std::string_view content,
                             const std::optional<std::string>& entry) {
    using Kind = MirrorVerdict::Kind;
    // The checks run in order: identical bytes count as Unchanged even with no entry, and a
    // differing file is overwritten only when its tag matches the recorded one.
    if (!disk) return {Kind::New, {}};
    if (*disk == content) return {Kind::Unchanged, {}};
    if (!entry) return {Kind::Refuse, REASON_NO_RECORD};
    if (content_tag(*disk) == *entry) return {Kind::Overwrite, {}};
    return {Kind::Refuse, REASON_CHANGED_ON_DISK};
}

MirrorLedger MirrorLedgerStore::load(const fs::path& path) {
    if (unsaved(path)) return held_->ledger;
    return load_ledger(path, files_);
}

bool MirrorLedgerStore::unsaved(const fs::path& path) const { return held_ && held_->path == path; }

std::expected<void, IoFailure> MirrorLedgerStore::save(const fs::path& path, const MirrorLedger& ledger,
                                                       LedgerSave how) {
    auto saved = save_ledger(path, ledger, files_, how);
    if (saved) {
        if (unsaved(path)) held_.reset();
    } else {
        // Only one copy is held, so a failed save for any path replaces whatever was held before.
        held_ = Held{path, ledger};
    }
    return saved;
}

}  // namespace vantrel
