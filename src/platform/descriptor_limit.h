// The process's limit on open descriptors (files, sockets, pipes). A server that holds one per
// connection raises it as far as it may at start, then keeps its connections below it, so that
// descriptors stay for its own files and for new connections. Safe on any thread.
#pragma once

#include <cstdint>

namespace vantrel {

// Raises the limit to the most this process may have (on POSIX, the soft limit to the hard
// one) and gives the limit now in force; 0 when it cannot be told. Processes started afterwards
// inherit the raised limit.
std::uint64_t raise_descriptor_limit();

}  // namespace vantrel
