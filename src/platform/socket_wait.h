// Waiting, for at most a time limit, until a socket that a library drives without blocking
// (libpq's connection to the database) can be read or written. Stateless; any thread.
#pragma once

#include <chrono>
#include <expected>

namespace vantrel {

enum class SocketDirection { Read, Write };

// True when the socket is ready (or has an error or hang-up for the library to read), false when
// `limit` passed first (at once for a limit of 0 or less). The error is the operating-system code
// (EBADF for a socket of -1).
std::expected<bool, int> wait_socket(int socket, SocketDirection direction, std::chrono::milliseconds limit);

}  // namespace vantrel
