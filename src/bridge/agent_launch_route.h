// POST /v1/agent/launch: resolves a dispatch at the hosted API, starts its agent program in a
// granted folder and hands the run to the sidecar for supervision. Runs on the server's blocking
// pool; it waits on two outgoing requests (20 s and 5 s at most) and holds no lock across them.
#pragma once

#include "bridge/bridge_state.h"
#include "http/http_types.h"
#include "json/records.h"

namespace vantrel {

// The launch for one request; it always yields a reply.
Reply agent_launch(BridgeState& state, const Headers& headers, const LaunchBody& body);

}  // namespace vantrel
