// Whether a service listens on a loopback port, found without blocking the event loop that asks:
// a non-blocking connect on the calling coroutine's executor, raced against a timer. Used by
// request handlers that run on the server's I/O threads. Each call is independent; any loop.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vantrel {

// True when 127.0.0.1:port accepts a TCP connection within the limit; the connection is closed
// at once.
boost::asio::awaitable<bool> loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantrel
