// A free TCP port on 127.0.0.1, for a server we are about to start: the system assigns one to a
// listener that is closed again at once. Another process may take the port before our server
// binds it; the server's start then fails and is reported as such. Safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vantrel {

// The port, or the system's error text.
std::expected<std::uint16_t, std::string> pick_free_loopback_port();

}  // namespace vantrel
