// POST /v1/git: the bearer gate, then the git query on the granted folder.
#include "auth/bearer.h"
#include "bridge/git_ops.h"
#include "bridge/routes.h"

namespace vantrel {

Reply git_op(const Headers& headers, BridgeState& state, const GitReq& request) {
    auto claims = require_bearer(headers, state.keys);
    if (!claims) return std::move(claims.error());
    return git_query(state.grants, *claims, request);
}

Reply git_route(StateRef state, const Headers& headers, GitReq body) { return git_op(headers, *state, body); }

}  // namespace vantrel
