// The loopback HTTP bridge: loads the hosted key set, publishes the bridge state, then serves
// the bridge's routes (bridge/router.h) on the bound listener with the HTTP server framework
// (http/server.h), which also says which threads run what.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "http/server.h"

namespace vantrel {

inline constexpr std::uint16_t BRIDGE_PORT = 47615;

// Runs the bridge on the calling thread (and its worker threads) until the server ends, which
// it normally never does. The error texts are "bridge listener nonblocking failed: {}",
// "bridge listener adopt failed: {}" and "bridge serve failed: {}"; the caller logs them.
std::expected<void, std::string> serve_bridge(BoundListener listener, ServeOptions options = {});

}  // namespace vantrel
