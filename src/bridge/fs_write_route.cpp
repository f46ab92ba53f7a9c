// POST /v1/fs/write: a text file written into a granted folder, plainly or guarded by the mirror
// ledger (grants/mirrored_write.h) so that a copy of database content never overwrites what the
// user changed on disk. The file work goes through the granted place (grants/grants.h); the
// ledger keys on the resolved path.
#include <filesystem>
#include <mutex>

#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "grants/mirror_ledger.h"
#include "grants/mirrored_write.h"
#include "log/bridge_log.h"
#include "platform/file_system.h"
#include "program/app_data_dir.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

// A failure here shows up as the real failure of the write that follows.
void create_parent_folders(const FilePlace& target) { (void)system_file_system().create_folders(target.parent()); }

Reply mirrored_write_reply(BridgeState& state, const GrantedPath& granted, const std::string& shown,
                           std::string_view content) {
    MirrorLedgerStore& store = state.mirror_ledger;
    std::lock_guard mirror(store.lock());

    auto ledger_file = ledger_path(app_data_dir());
    if (!ledger_file) return text_reply(500, "mirror: no app dir for the mirror ledger");

    auto done = mirrored_write(store, *ledger_file, granted.place(), mirror_key(granted.path), content,
                               system_file_system(), {&state.file_writes});
    if (!done) {
        const bool read = done.error().step == MirroredWriteFailure::Step::Read;
        return io_error_reply(read ? "mirror read" : "write", done.error().io);
    }
    if (done->kind == MirroredWrite::Kind::Refused) {
        bridge_log("mirror: refused " + plain_or_quoted(shown) + " — " + std::string(done->reason));
        return protected_file_refusal(shown, done->reason);
    }
    nlohmann::json reply{{"mirror", done->kind == MirroredWrite::Kind::Written ? "written" : "unchanged"},
                         {"ok", true},
                         {"path", shown}};
    // The caller learns that this write's guard is held in memory only, so that it may write
    // again once the ledger can be saved.
    if (done->unsaved) reply["ledger_error"] = *done->unsaved;
    return json_reply(200, reply);
}

}  // namespace

Reply write_route(StateRef state, const Headers& headers, FsWrite body) {
    auto granted = gate_and_grant(*state, headers, body.grant, body.path, Scope::Write);
    if (!granted) return std::move(granted.error());
    const std::string shown = path_text(granted->path);

    if (body.mirror) return mirrored_write_reply(*state, *granted, shown, body.content);

    const FilePlace target = granted->place();
    create_parent_folders(target);
    if (auto written = write_file_atomic(target, body.content, system_file_system(), {&state->file_writes}); !written)
        return io_error_reply("write", written.error());
    return json_reply(200, nlohmann::json{{"ok", true}, {"path", shown}});
}

}  // namespace vantrel
