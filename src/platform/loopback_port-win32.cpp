/*
 * Does the same as the POSIX version through Winsock: starts Winsock, binds a loopback socket to
 * port 0, listens, reads back the assigned port and closes the socket.
 */
#include "platform/loopback_port.h"

#include <winsock2.h>

#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace vantrel {

std::expected<std::uint16_t, std::string> pick_free_loopback_port() {
    ensure_winsock();
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(os_error_text(WSAGetLastError()));
    // sin_port stays 0, so bind lets the system pick the port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    int error = 0;
    // The error is read with WSAGetLastError before closesocket runs, since that call could
    // replace it.
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        error = WSAGetLastError();
    ::closesocket(s);
    if (error != 0) return std::unexpected(os_error_text(error));
    return ntohs(addr.sin_port);
}

}  // namespace vantrel
