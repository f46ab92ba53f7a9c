// GET /v1/fs/list, /v1/fs/read and /v1/fs/read-b64: one read inside a granted folder each,
// through the granted place, so a folder swapped for a link meanwhile leads nowhere outside.
// The two reads stream their replies (bridge/file_reply_body.h): a file of any size is served
// from a few fixed buffers, a small one from itself held whole, within the reply budget.
#include <filesystem>
#include <variant>

#include "bridge/file_reply_body.h"
#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/io_failure.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "text/path_text.h"

namespace vantrel {

Reply list_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());

    // Enumeration order as the system gives it; a link to a folder is not a folder.
    auto listed = system_file_system().list_folder(granted->place());
    if (!listed) return io_error_reply("list", io_failure(listed.error()));
    nlohmann::json dirs = nlohmann::json::array(), entries = nlohmann::json::array();
    for (const auto& entry : *listed) {
        std::string name = path_text(entry.name);
        if (entry.is_folder) dirs.push_back(name);
        entries.push_back(std::move(name));
    }
    return json_reply(200, nlohmann::json{{"dirs", std::move(dirs)}, {"entries", std::move(entries)}});
}

namespace {

// 200 with the file's body streamed from the granted place, or the failure with the route's
// label: the file is opened once, beneath the grant's root, and every reading uses that one open
// file. 503 when the replies under way leave no room for this one.
template <typename MakeBody>
Reply streamed_read(BridgeState& state, const FilePlace& place, std::string_view label, MakeBody make_body) {
    auto file = system_file_system().open_regular(place);
    if (!file) return io_error_reply(label, io_failure(file.error()));
    // A file as large as the computer's memory is refused as it was when replies were made
    // whole: reading it twice to send it would hold a worker for hours.
    auto size = file->size();
    if (!size) return io_error_reply(label, io_failure(size.error()));
    if (const auto memory = physical_memory_bytes(); memory != 0 && *size >= memory)
        return io_error_reply(label, io_failure(out_of_memory_code()));
    auto body = make_body(std::move(*file), state);
    if (!body) {
        if (const auto* failure = std::get_if<IoFailure>(&body.error())) return io_error_reply(label, *failure);
        return text_reply(503, std::string(REPLY_BUDGET_REFUSAL));
    }
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    reply.streamed = std::move(*body);
    return reply;
}

}  // namespace

Reply read_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());
    return streamed_read(*state, granted->place(), "read", [](ReadableFile file, BridgeState& bridge) {
        return text_file_body(std::move(file), bridge.reply_budget, bridge.file_reading_threads);
    });
}

Reply read_b64_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());
    return streamed_read(*state, granted->place(), "read-b64", [](ReadableFile file, BridgeState& bridge) {
        return base64_file_body(std::move(file), bridge.reply_budget, bridge.file_reading_threads);
    });
}

}  // namespace vantrel
