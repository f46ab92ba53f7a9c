/*
 * Waits on one socket with poll against a fixed deadline, so a wait cut short by a signal resumes
 * with only the time left.
 */
#include "platform/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vantrel {

std::expected<bool, int> wait_socket(int socket, SocketDirection direction, std::chrono::milliseconds limit) {
    if (socket < 0) return std::unexpected(EBADF);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms rather than returning false early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket, static_cast<short>(direction == SocketDirection::Read ? POLLIN : POLLOUT), 0};
        // Capped at 2^30 ms so the count fits poll's int timeout.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace vantrel
