// Whether a service listens on a loopback port, found without blocking the event loop that asks:
// a non-blocking connect on the calling coroutine's executor, raced against a timer. Used by
// request handlers that run on the server's I/O threads.
//
// Threads: loopback_port_accepts calls are independent, on any loop. shared_loopback_port_accepts
// keeps its probe in flight with the caller's event loop, which must be run by one thread (the
// server's loops are).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vantrel {

// True when 127.0.0.1:port accepts a TCP connection within the limit; the connection is closed
// at once.
boost::asio::awaitable<bool> loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

// loopback_port_accepts, with callers on one event loop sharing the probe in flight: a caller
// that arrives while a probe of the same port and limit runs on its loop awaits that probe's
// answer instead of starting its own. Nothing is kept once a probe ends, so every answer comes
// from a probe that was in flight when the caller asked or started then, and no caller waits
// longer than the limit from its own call. Under load this turns one connect per request into
// one per batch of requests the loop handles together.
boost::asio::awaitable<bool> shared_loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace vantrel
