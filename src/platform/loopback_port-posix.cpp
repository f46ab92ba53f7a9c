/*
 * Binds an IPv4 loopback socket to port 0, so the system chooses the port. It then listens, reads
 * the chosen port back with getsockname, and closes the socket.
 */
#include "platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace vantrel {

std::expected<std::uint16_t, std::string> pick_free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    // Value-initialising addr leaves sin_port at 0, which is the request for a system-assigned
    // port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int error = 0;
    // Only the first failing call runs, and its errno is saved before close can overwrite it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) return std::unexpected(os_error_text(error));
    // getsockname gives the port in network byte order.
    return ntohs(addr.sin_port);
}

}  // namespace vantrel
