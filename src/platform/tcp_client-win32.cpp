/*
 * Implements TcpClient on Windows over Winsock. connect starts Winsock and opens a TCP socket that
 * child processes do not inherit. It connects without blocking so that a WSAPoll wait can bound
 * the time, then puts the socket back into blocking mode before handing it out. The socket lives
 * in the int fd_ of the shared header, and to_socket turns it back into a SOCKET for every call;
 * the destructor closes it. write_some and read_some each make one send or recv.
 */
#include "platform/tcp_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/win32_support.h"

namespace vantrel {

namespace {

// Socket handles are small kernel handle values, which the int of the shared header holds.
SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

std::expected<TcpClient, int> TcpClient::connect(const char* ipv4, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
    ensure_winsock();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) return std::unexpected(WSAEINVAL);
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(WSAGetLastError());
    // Wrapped at once, so every early return below closes the socket through the destructor.
    TcpClient client(static_cast<int>(s));
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // WSAEWOULDBLOCK is the usual answer of a non-blocking connect still in progress; any
        // other code is a failure.
        if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(WSAGetLastError());
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
        // A zero or negative limit gives up here instead of reaching WSAPoll, where a negative
        // timeout would wait without end.
        if (left.count() <= 0) return std::unexpected(WSAETIMEDOUT);
        // Writability marks the end of the connect attempt, whether it succeeded or not.
        WSAPOLLFD p{s, POLLWRNORM, 0};
        int r = WSAPoll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) return std::unexpected(WSAGetLastError());
        if (r == 0) return std::unexpected(WSAETIMEDOUT);
        int so_error = 0;
        int len = sizeof so_error;
        // SO_ERROR holds the outcome of the pending connect; 0 means it succeeded.
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
            return std::unexpected(WSAGetLastError());
        if (so_error != 0) return std::unexpected(so_error);
        // A refused connection shows as an error event without SO_ERROR on some stacks.
        if (p.revents & (POLLERR | POLLHUP)) return std::unexpected(WSAECONNREFUSED);
    }
    // Blocking again, so later reads and writes wait up to the SO_RCVTIMEO and SO_SNDTIMEO limits
    // of set_timeouts.
    nonblocking = 0;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    return client;
}

TcpClient::~TcpClient() {
    if (fd_ >= 0) ::closesocket(to_socket(fd_));
}

bool TcpClient::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    // Winsock takes these limits as DWORD milliseconds, and 0 means no limit.
    DWORD r = static_cast<DWORD>(read.count()), w = static_cast<DWORD>(write.count());
    bool ok = ::setsockopt(to_socket(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r) == 0;
    // The second option is set even when the first failed; the result is false if either failed.
    ok = ::setsockopt(to_socket(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w) == 0 && ok;
    return ok;
}

bool TcpClient::set_no_delay() {
    BOOL on = TRUE;
    return ::setsockopt(to_socket(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

std::expected<std::size_t, int> TcpClient::write_some(std::string_view bytes) {
    // 1 << 30 caps one call so that the length fits the int that send takes; the caller goes on
    // from the count returned.
    int n = ::send(to_socket(fd_), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    return std::unexpected(WSAGetLastError());
}

std::expected<std::size_t, int> TcpClient::read_some(char* buffer, std::size_t size) {
    int n = ::recv(to_socket(fd_), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    return std::unexpected(WSAGetLastError());
}

}  // namespace vantrel
