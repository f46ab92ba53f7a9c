// The claim of the bridge port 127.0.0.1:47615 at start-up, and the probe that tells another
// copy of this program (whose /health carries the marker "app":"Vantrel") from a foreign
// process when the port is taken. Called once per process, on the main thread; blocks for the
// probe's time limits when the port is taken.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/bridge_server.h"

namespace vantrel {

struct PortBound {
    BoundListener listener;
};
struct PortAnotherInstance {};
struct PortFailed {
    std::string reason;
    bool foreign_holder = false;  // another program listens on the port (else the bind itself failed)
};
using PortClaim = std::variant<PortBound, PortAnotherInstance, PortFailed>;

inline constexpr auto PORT_PROBE_TIMEOUT = std::chrono::milliseconds(700);
inline constexpr std::string_view PORT_PROBE_REQUEST = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
inline constexpr std::string_view VANTREL_MARKER = "\"app\":\"Vantrel\"";

PortClaim take_bridge_port();

// True when the holder of 127.0.0.1:{port} answers the probe with the marker.
bool probe_finds_vantrel(std::uint16_t port);

// What the window tells the user about a claim that leaves this computer without a bridge: the
// hosted app cannot reach it, why, and what to do. Empty when this copy serves the bridge, or
// another copy of the program does.
std::string port_claim_problem(const PortClaim& claim);

}  // namespace vantrel
