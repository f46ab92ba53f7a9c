// POST /v1/fs/write-b64: a file of any bytes, sent as standard base64, written atomically into
// a granted folder. The grant is checked before the base64, so a caller without the right
// learns nothing about its payload. No lock is taken and the mirror ledger is not involved.
#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "platform/file_system.h"
#include "text/base64.h"
#include "text/path_text.h"

namespace vantrel {

Reply write_b64_route(StateRef state, const Headers& headers, FsWriteB64 body) {
    auto granted = gate_and_grant(*state, headers, body.grant, body.path, Scope::Write);
    if (!granted) return std::move(granted.error());
    const FilePlace target = granted->place();

    // Decoded over the base64 text where it arrived in the request body: no second buffer.
    auto size = decode_base64_standard_in_place(body.b64.data(), body.b64.size());
    if (!size) return text_reply(400, "bad base64: " + size.error());
    const std::string_view bytes(body.b64.data(), *size);

    // A failure here is left to the write, which reports the real cause.
    (void)system_file_system().create_folders(target.parent());

    if (auto written = write_file_atomic(target, bytes, system_file_system(), {&state->file_writes}); !written)
        return io_error_reply("write-b64", written.error());
    return json_reply(200, {{"ok", true}, {"path", path_text(granted->path)}});
}

}  // namespace vantrel
