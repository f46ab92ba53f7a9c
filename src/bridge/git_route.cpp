// POST /v1/git: the bearer gate, the grant check on "." with the scope the operation needs, then
// the git operation in the granted folder (bridge/git_ops.h).
#include "bridge/git_ops.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"

namespace vantrel {

Reply git_route(StateRef state, const Headers& headers, GitReq body) {
    auto granted = gate_and_grant(*state, headers, body.grant, ".", git_scope(body));
    if (!granted) return std::move(granted.error());
    return json_reply(200, run_git_request(*granted, body));
}

}  // namespace vantrel
