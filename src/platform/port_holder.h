// The command a user runs on this system to see which process listens on a local TCP port: the
// window names it when another program holds the bridge's port. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

std::string port_holder_command(std::uint16_t port);

}  // namespace vantrel
