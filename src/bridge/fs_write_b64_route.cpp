// POST /v1/fs/write-b64: a file of any bytes, sent as standard base64, written atomically into
// a granted folder. The grant is checked before the base64, so a caller without the right
// learns nothing about its payload. No lock is taken and the mirror ledger is not involved.
#include "auth/bearer.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "grants/grants.h"
#include "text/base64.h"
#include "text/path_text.h"

namespace vantrel {

Reply write_b64_route(StateRef state, const Headers& headers, FsWriteB64 body) {
    auto claims = require_bearer(headers, state->keys);
    if (!claims) return std::move(claims.error());

    auto target = check_grant(state->grants, body.grant, body.path, Scope::Write, *claims);
    if (!target) return grant_refusal(target.error());

    auto bytes = decode_base64_standard(body.b64);
    if (!bytes) return text_reply(400, "bad base64: " + bytes.error());

    // A failure here is left to the write, which reports the real cause.
    std::error_code ignored;
    std::filesystem::create_directories(target->parent_path(), ignored);

    if (auto written = write_file_atomic(*target, *bytes); !written) return io_error_reply("write-b64", written.error());
    return json_reply(200, {{"ok", true}, {"path", path_text(*target)}});
}

}  // namespace vantrel
