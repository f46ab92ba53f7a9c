#include "platform/port_holder.h"

namespace vantrel {

// ss ships with every Linux (iproute2); -p shows the process for the user's own sockets, and
// for every socket when run as root.
std::string port_holder_command(std::uint16_t port) { return "ss -ltnp 'sport = :" + std::to_string(port) + "'"; }

}  // namespace vantrel
