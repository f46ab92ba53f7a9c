/*
 * A blocking IPv4 TCP client over one descriptor, which the TcpClient owns and closes on
 * destruction; connect opens it non-blocking only to bound the handshake by a limit, then makes it
 * blocking, so later reads and writes are bounded by the timeouts set_timeouts gives.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vantrel {

namespace {
// Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}
}  // namespace

std::expected<TcpClient, int> TcpClient::connect(const char* ipv4, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text is accepted; a host name or an IPv6 address gives EINVAL.
    if (::inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) return std::unexpected(EINVAL);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    TcpClient client(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the handshake goes on in the background; any other error ends the
        // attempt.
        if (errno != EINPROGRESS) return std::unexpected(errno);
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // An interrupted poll retries with the time left before the same deadline.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(errno);
            if (r == 0) return std::unexpected(ETIMEDOUT);
            break;
        }
        // A writable socket only says the handshake finished; SO_ERROR tells whether it succeeded,
        // for example whether the connection was refused.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(errno);
        if (so_error != 0) return std::unexpected(so_error);
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Back to blocking, so SO_RCVTIMEO and SO_SNDTIMEO bound reads and writes; if the flags cannot
    // be read the socket stays non-blocking.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return client;
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    auto r = to_timeval(read), w = to_timeval(write);
    bool ok = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0;
    // Both options are tried even when the first fails; true only when both took.
    ok = ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) == 0 && ok;
    return ok;
}

bool TcpClient::set_no_delay() {
    int on = 1;
    return ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::expected<std::size_t, int> TcpClient::write_some(std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that has closed gives EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::size_t, int> TcpClient::read_some(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        // Zero means the peer closed the connection; a timeout from set_timeouts comes back as an
        // error.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
    }
}

}  // namespace vantrel
