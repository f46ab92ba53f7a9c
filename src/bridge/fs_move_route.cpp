// POST /v1/fs/move: one file moved within or between granted folders, by a rename where the
// platform allows it and otherwise by a verified copy; a file the mirror ledger knows keeps its
// entry under the new name.
#include <filesystem>
#include <mutex>

#include "auth/bearer.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "grants/grants.h"
#include "grants/mirror_ledger.h"
#include "log/bridge_log.h"
#include "pg/app_data_dir.h"
#include "platform/files.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The copy that replaces a failed rename: written atomically, read back and compared before the
// source goes. The reply on failure, or nothing when the source is gone and the copy stands.
std::optional<Reply> copy_then_remove(const fs::path& from, const fs::path& to) {
    auto bytes = read_whole_file(from);
    if (!bytes) return io_error_reply("move read", io_failure(bytes.error()));
    if (auto written = write_file_atomic(to, *bytes); !written) return io_error_reply("move write", written.error());
    auto back = read_whole_file(to);
    if (!back || *back != *bytes) {
        (void)remove_file(to);
        return text_reply(500, "move: the copy did not verify — the source was left in place");
    }
    if (auto removed = remove_file(from); !removed)
        return io_error_reply("move remove source", io_failure(removed.error()));
    return std::nullopt;
}

void carry_ledger_entry(const fs::path& from, const fs::path& to) {
    auto ledger_file = ledger_path(app_data_dir());
    if (!ledger_file) return;
    MirrorLedger ledger = load_ledger(*ledger_file);
    auto entry = ledger.find(mirror_key(from));
    if (entry == ledger.end()) return;  // nothing to carry: the ledger file is left as it is
    std::string tag = std::move(entry->second);
    ledger.erase(entry);
    ledger.insert_or_assign(mirror_key(to), std::move(tag));
    if (auto saved = save_ledger(*ledger_file, ledger); !saved)
        bridge_log("move: ledger save failed: " + saved.error().description());
}

}  // namespace

Reply move_route(StateRef state, const Headers& headers, FsMove body) {
    auto claims = require_bearer(headers, state->keys);
    if (!claims) return std::move(claims.error());
    auto from = check_grant(state->grants, body.from_grant, body.from_path, Scope::Write, *claims);
    if (!from) return grant_refusal(from.error());
    auto to = check_grant(state->grants, body.to_grant, body.to_path, Scope::Write, *claims);
    if (!to) return grant_refusal(to.error());
    const std::string from_text = path_text(*from);
    const std::string to_text = path_text(*to);

    std::error_code ec;
    auto source = fs::status(*from, ec);
    if (ec) return io_error_reply("move source", io_failure(ec.value()));
    if (!fs::is_regular_file(source)) return text_reply(400, "move: source is not a file");

    (void)fs::status(*to, ec);
    if (!ec) {
        bridge_log("move: refused " + to_text + " — destination exists");
        return json_reply(409, nlohmann::json{{"ok", false},
                                              {"path", to_text},
                                              {"reason", "the destination already exists — nothing was moved"},
                                              {"refused", true}});
    }
    if (auto parent = to->parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return io_error_reply("move mkdir", io_failure(ec.value()));
    }

    std::lock_guard mirror(mirror_lock());
    std::string how = "renamed";
    if (!rename_over(*from, *to)) {
        if (auto failed = copy_then_remove(*from, *to)) return std::move(*failed);
        how = "copied";
    }
    carry_ledger_entry(*from, *to);
    bridge_log("move: " + from_text + " -> " + to_text + " (" + how + ")");
    return json_reply(200, nlohmann::json{{"from", from_text}, {"how", how}, {"ok", true}, {"to", to_text}});
}

}  // namespace vantrel
