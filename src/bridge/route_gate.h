// The preamble that the gated routes share: the bearer gate over the request's headers, then,
// for a route that works in a granted folder, the grant check of the caller's path. Each step
// gives its result or the refusal reply to answer with as it is. Blocks for the grant check's
// file-system calls; any thread of the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "bridge/bridge_state.h"
#include "grants/grants.h"
#include "http/http_types.h"

namespace vantrel {

// The bearer gate: the caller's verified claims.
std::expected<Claims, Reply> gate(const BridgeState& state, const Headers& headers);

// The grant check for a caller already through the gate: the resolved path inside the grant,
// with its place confined beneath the grant's root (grants/grants.h).
std::expected<GrantedPath, Reply> granted_path(BridgeState& state, const Claims& caller, std::string_view grant,
                                               std::string_view path, Scope scope);

// A granted path with the caller that the gate let through.
struct GatedPath : GrantedPath {
    Claims caller;
};

// The gate, then the grant check.
std::expected<GatedPath, Reply> gate_and_grant(BridgeState& state, const Headers& headers, std::string_view grant,
                                               std::string_view path, Scope scope);

}  // namespace vantrel
