// How a listening socket claims its address, set between opening the socket and binding it.
// On POSIX the address may be bound again while connections of an ended server linger in
// TIME_WAIT (a port another socket listens on still refuses the bind). On Windows the matching
// option would let a second listener take a port already in use, and the exclusive one can keep a
// restarted server off its port while old connections linger, so the socket binds as it is: the
// system then refuses a second listener of another account, and a rebind after TIME_WAIT works.
// Stateless; any thread.
#pragma once

#include <cstdint>

namespace vantrel {

// The socket is the system's handle of an open, unbound TCP socket. Returns 0 or the system's
// error code.
int claim_listen_address(std::uintptr_t socket);

}  // namespace vantrel
