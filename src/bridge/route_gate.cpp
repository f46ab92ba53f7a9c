/*
 * Turns the bearer check and the grant check into std::expected results whose error side is
 * already the reply to send, so a route can return a refusal as it is. gate_and_grant runs the two
 * in order and never checks a grant for a caller who has not passed the bearer gate.
 */
#include "bridge/route_gate.h"

#include "auth/bearer.h"
#include "bridge/refusals.h"

namespace vantrel {

std::expected<Claims, Reply> gate(const BridgeState& state, const Headers& headers) {
    auto claims = require_bearer(headers, state.keys);
    // bearer_refusal_reply answers 503 when no key set is loaded and 401 otherwise.
    if (!claims) return std::unexpected(bearer_refusal_reply(claims.error()));
    return std::move(*claims);
}

std::expected<GrantedPath, Reply> granted_path(BridgeState& state, const Claims& caller, std::string_view grant,
                                               std::string_view path, Scope scope) {
    auto resolved = check_grant(state.grants, grant, path, scope, caller);
    // Expired grants become 401 and every other grant error 403.
    if (!resolved) return std::unexpected(grant_refusal(resolved.error()));
    return std::move(*resolved);
}

std::expected<GatedPath, Reply> gate_and_grant(BridgeState& state, const Headers& headers, std::string_view grant,
                                               std::string_view path, Scope scope) {
    auto caller = gate(state, headers);
    if (!caller) return std::unexpected(std::move(caller.error()));
    auto resolved = granted_path(state, *caller, grant, path, scope);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // The verified claims travel alongside the resolved path for routes that need both.
    return GatedPath{std::move(*resolved), std::move(*caller)};
}

}  // namespace vantrel
