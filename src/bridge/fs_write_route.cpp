// POST /v1/fs/write: a text file written into a granted folder, plainly or guarded by the mirror
// ledger so that a copy of database content never overwrites what the user changed on disk. The
// file work goes through the granted place (grants/grants.h); the ledger keys on the resolved
// path.
#include <filesystem>
#include <mutex>

#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "grants/mirror_ledger.h"
#include "log/bridge_log.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "program/app_data_dir.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

// A failure here shows up as the real failure of the write that follows.
void create_parent_folders(const FilePlace& target) { (void)system_file_system().create_folders(target.parent()); }

// A ledger that could not be saved stays held by the store (grants/mirror_ledger.h), which
// answers for the file until a later save succeeds; the reply does not change.
void save_ledger_logged(MirrorLedgerStore& store, const std::filesystem::path& path, MirrorLedger ledger) {
    if (auto saved = store.save(path, std::move(ledger)); !saved)
        bridge_log("mirror: ledger save failed: " + saved.error().description());
}

Reply mirrored_write(MirrorLedgerStore& store, WritesInFlight& writes, const GrantedPath& granted,
                     const std::string& shown, std::string_view content) {
    const FilePlace target = granted.place();
    std::lock_guard mirror(store.lock());

    auto ledger_file = ledger_path(app_data_dir());
    if (!ledger_file) return text_reply(500, "mirror: no app dir for the mirror ledger");

    std::optional<std::string> disk;
    if (auto bytes = read_whole_file(target)) {
        disk = std::move(*bytes);
    } else if (!is_not_found_error(bytes.error())) {
        return io_error_reply("mirror read", io_failure(bytes.error()));
    }

    MirrorLedger ledger = store.load(*ledger_file);
    const std::string key = mirror_key(granted.path);
    std::optional<std::string> entry;
    if (auto found = ledger.find(key); found != ledger.end()) entry = found->second;

    auto verdict = mirror_verdict(disk, content, entry);
    std::string state;
    switch (verdict.kind) {
        case MirrorVerdict::Kind::Refuse:
            bridge_log("mirror: refused " + plain_or_quoted(shown) + " — " + std::string(verdict.reason));
            // Nothing changes, but an earlier change still waiting for its save gets its chance.
            if (store.unsaved(*ledger_file)) save_ledger_logged(store, *ledger_file, std::move(ledger));
            return protected_file_refusal(shown, verdict.reason);
        case MirrorVerdict::Kind::New:
        case MirrorVerdict::Kind::Overwrite:
            create_parent_folders(target);
            if (auto written = write_file_atomic(target, content, system_file_system(), {&writes}); !written)
                return io_error_reply("write", written.error());
            state = "written";
            break;
        case MirrorVerdict::Kind::Unchanged:
            state = "unchanged";
            break;
    }

    ledger.insert_or_assign(key, content_tag(content));
    save_ledger_logged(store, *ledger_file, std::move(ledger));
    return json_reply(200, nlohmann::json{{"mirror", state}, {"ok", true}, {"path", shown}});
}

}  // namespace

Reply write_route(StateRef state, const Headers& headers, FsWrite body) {
    auto granted = gate_and_grant(*state, headers, body.grant, body.path, Scope::Write);
    if (!granted) return std::move(granted.error());
    const std::string shown = path_text(granted->path);

    if (body.mirror) return mirrored_write(state->mirror_ledger, state->file_writes, *granted, shown, body.content);

    const FilePlace target = granted->place();
    create_parent_folders(target);
    if (auto written = write_file_atomic(target, body.content, system_file_system(), {&state->file_writes}); !written)
        return io_error_reply("write", written.error());
    return json_reply(200, nlohmann::json{{"ok", true}, {"path", shown}});
}

}  // namespace vantrel
