/*
 * Waits on one socket with WSAPoll against a fixed deadline; the int it is given is widened back
 * to a SOCKET handle.
 */
#include "platform/socket_wait.h"

#include <winsock2.h>

#include <algorithm>

namespace vantrel {

std::expected<bool, int> wait_socket(int socket, SocketDirection direction, std::chrono::milliseconds limit) {
    // A negative descriptor stands for no socket and is refused with the Winsock code for that.
    if (socket < 0) return std::unexpected(WSAENOTSOCK);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD p{static_cast<SOCKET>(static_cast<unsigned>(socket)),
                    static_cast<SHORT>(direction == SocketDirection::Read ? POLLRDNORM : POLLWRNORM), 0};
        int rc = WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
        if (rc > 0) return true;
        // Every negative result is returned with its Winsock code; only a zero result loops, to
        // recheck the deadline.
        if (rc < 0) return std::unexpected(WSAGetLastError());
    }
}

}  // namespace vantrel
