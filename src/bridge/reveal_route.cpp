// POST /v1/fs/reveal: shows a granted file or folder in the file manager. The path need not
// exist; the file manager is started all the same.
#include "auth/bearer.h"
#include "bridge/routes.h"
#include "grants/grants.h"
#include "platform/file_manager.h"
#include "text/path_text.h"

namespace vantrel {

Reply reveal_route(StateRef state, const Headers& headers, RevealBody body) {
    auto claims = require_bearer(headers, state->keys);
    if (!claims) return std::move(claims.error());

    auto target = check_grant(state->grants, body.grant, body.path.value_or("."), Scope::Read, *claims);
    if (!target) return grant_refusal(target.error());

    if (auto opened = open_in_file_manager(*target); !opened) return text_reply(500, "reveal failed: " + opened.error());
    return json_reply(200, {{"ok", true}, {"path", path_text(*target)}});
}

}  // namespace vantrel
