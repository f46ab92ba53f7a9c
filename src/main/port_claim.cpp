#include "main/port_claim.h"

#include "log/bridge_log.h"
#include "platform/port_holder.h"
#include "platform/tcp_client.h"

namespace vantrel {

namespace {

constexpr std::size_t PROBE_CHUNK = 512;
constexpr std::size_t PROBE_REPLY_LIMIT = 4096;

// Invalid UTF-8 would be replaced before the search; the marker is plain ASCII, so a byte
// search over the raw reply finds exactly what a search over the repaired text finds.
bool contains_marker(std::string_view reply) { return reply.find(VANTREL_MARKER) != std::string_view::npos; }

}  // namespace

bool probe_finds_vantrel(std::uint16_t port) {
    auto connection = TcpClient::connect("127.0.0.1", port, PORT_PROBE_TIMEOUT);
    if (!connection) return false;
    connection->set_timeouts(PORT_PROBE_TIMEOUT, PORT_PROBE_TIMEOUT);

    std::string_view request = PORT_PROBE_REQUEST;
    while (!request.empty()) {
        auto written = connection->write_some(request);
        if (!written || *written == 0) return false;
        request.remove_prefix(*written);
    }

    std::string reply;
    char chunk[PROBE_CHUNK];
    while (reply.size() <= PROBE_REPLY_LIMIT) {
        auto got = connection->read_some(chunk, sizeof chunk);
        if (!got || *got == 0) break;
        reply.append(chunk, *got);
    }
    return contains_marker(reply);
}

PortClaim take_bridge_port() {
    const std::string address = "127.0.0.1:" + std::to_string(BRIDGE_PORT);
    // A port that another socket listens on stays taken, which the probe below relies on.
    auto bound = bind_listener("127.0.0.1", BRIDGE_PORT);
    if (bound) return PortBound{std::move(*bound)};

    if (bound.error().address_in_use) {
        if (probe_finds_vantrel(BRIDGE_PORT)) {
            bridge_log("another Vantrel instance already holds " + address +
                       " — this instance will not start the database or the sidecar, so it cannot disturb the one "
                       "that is running");
            return PortAnotherInstance{};
        }
        bridge_log("bridge port " + address +
                   " is held by a NON-Vantrel process — starting the database and sidecar anyway; the loopback "
                   "bridge will be unavailable");
        return PortFailed{"port held by a foreign process", true};
    }

    const std::string& error = bound.error().text;
    bridge_log("bridge port " + address + " unusable (" + error +
               ") — NOT treating this as a second instance. The database and sidecar will start; the loopback "
               "bridge will be unavailable. If this persists, a firewall or endpoint-security product is blocking "
               "loopback.");
    return PortFailed{error};
}

std::string port_claim_problem(const PortClaim& claim) {
    const auto* failed = std::get_if<PortFailed>(&claim);
    if (!failed) return "";
    const std::string address = "127.0.0.1:" + std::to_string(BRIDGE_PORT);
    // The port is claimed only at start, so freeing it helps only after a restart.
    if (failed->foreign_holder)
        return "Another program holds " + address + ", so the hosted app cannot reach this computer. Find it with " +
               port_holder_command(BRIDGE_PORT) + ", end it, then restart Vantrel.";
    return "Vantrel cannot listen on " + address + " (" + failed->reason +
           "), so the hosted app cannot reach this computer. Restart Vantrel once that is mended.";
}

}  // namespace vantrel
