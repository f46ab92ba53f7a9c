// The local backend sidecar's fixed loopback port on 127.0.0.1: the supervision hand-off of agent
// launches is posted there, and the sidecar's status record reports it.
#pragma once

namespace vantrel {

inline constexpr unsigned short SIDECAR_PORT = 8752;

}  // namespace vantrel
