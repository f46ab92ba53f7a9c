/*
 * Turns on SO_REUSEADDR before bind, returning 0, or errno when setsockopt fails.
 */
#include "platform/listen_address.h"

#include <sys/socket.h>

#include <cerrno>

namespace vantrel {

int claim_listen_address(std::uintptr_t socket) {
    const int on = 1;
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

}  // namespace vantrel
