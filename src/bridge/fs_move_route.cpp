// POST /v1/fs/move: one file moved within or between granted folders (grants/file_move.h),
// through the granted places; a file the mirror ledger knows keeps its entry under the new name.
// A destination that exists, found by the look before the move or by the move itself, is the
// same 409.
#include <filesystem>
#include <mutex>
#include <optional>

#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/file_move.h"
#include "grants/mirror_ledger.h"
#include "grants/mirrored_write.h"
#include "log/bridge_log.h"
#include "platform/file_system.h"
#include "program/app_data_dir.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

constexpr std::string_view DESTINATION_EXISTS = "the destination already exists \u2014 nothing was moved";

Reply destination_exists(const std::string& to_text) {
    bridge_log("move: refused " + plain_or_quoted(to_text) + " \u2014 destination exists");
    return protected_file_refusal(to_text, DESTINATION_EXISTS);
}

Reply move_failure_reply(const MoveFailure& failure, const std::string& to_text) {
    switch (failure.step) {
        case MoveFailure::Step::DestinationExists: return destination_exists(to_text);
        case MoveFailure::Step::Rename: return io_error_reply("move rename", failure.io);
        case MoveFailure::Step::Read: return io_error_reply("move read", failure.io);
        case MoveFailure::Step::Write: return io_error_reply("move write", failure.io);
        case MoveFailure::Step::Verify:
            return text_reply(500, "move: the copy did not verify — the source was left in place");
        case MoveFailure::Step::RemoveSource: return io_error_reply("move remove source", failure.io);
    }
    return text_reply(500, "move failed");
}

}  // namespace

Reply move_route(StateRef state, const Headers& headers, FsMove body) {
    auto from = gate_and_grant(*state, headers, body.from_grant, body.from_path, Scope::Write);
    if (!from) return std::move(from.error());
    auto to = granted_path(*state, from->caller, body.to_grant, body.to_path, Scope::Write);
    if (!to) return std::move(to.error());
    const std::string from_text = path_text(from->path);
    const std::string to_text = path_text(to->path);
    FileSystem& files = system_file_system();
    const FilePlace source = from->place(), destination = to->place();

    auto source_status = files.status(source);
    if (!source_status) return io_error_reply("move source", io_failure(source_status.error()));
    if (source_status->kind != FileKind::Regular) return text_reply(400, "move: source is not a file");

    // Early and cheap; the move itself never replaces what appears after this look either.
    if (files.status(destination)) return destination_exists(to_text);
    if (auto made = files.create_folders(destination.parent()); !made)
        return io_error_reply("move mkdir", io_failure(made.error()));

    std::lock_guard mirror(state->mirror_ledger.lock());
    std::optional<LedgerMove> records;
    if (auto ledger_file = ledger_path(app_data_dir()))
        records.emplace(state->mirror_ledger, *ledger_file, mirror_key(from->path), mirror_key(to->path), source,
                        files);
    auto moved = move_file(source, destination, files, &state->file_writes);
    std::optional<std::string> unsaved;
    if (records) unsaved = records->finish(moved.has_value());
    if (!moved) return move_failure_reply(moved.error(), to_text);
    const std::string how = *moved == MoveMethod::Renamed ? "renamed" : "copied";
    bridge_log("move: " + plain_or_quoted(from_text) + " -> " + plain_or_quoted(to_text) + " (" + how + ")");
    nlohmann::json reply{{"from", from_text}, {"how", how}, {"ok", true}, {"to", to_text}};
    if (unsaved) reply["ledger_error"] = *unsaved;  // as for a mirrored write
    return json_reply(200, reply);
}

}  // namespace vantrel
