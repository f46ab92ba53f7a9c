// The loopback HTTP bridge server: loads the hosted key set, publishes the bridge state, then
// serves HTTP/1.1 on the bound listener with one coroutine per connection. The I/O runs on one
// event loop per processor, each on its own thread, connections dealt out in turn. Handlers that
// may block run on a separate pool of threads, so slow file work, child processes and dialogs
// never hold up the I/O threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel {

inline constexpr std::uint16_t BRIDGE_PORT = 47615;

// A listening socket bound to 127.0.0.1:47615, not yet served. It keeps its own small I/O
// context until serve_bridge adopts the socket into the server's.
struct BoundListener {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::ip::tcp::acceptor acceptor;
};

struct ServeOptions {
    unsigned io_threads = 0;        // 0: one per processor this process may run on
    unsigned blocking_threads = 32;
};

// Runs the bridge on the calling thread (and its worker threads) until the server ends, which
// it normally never does. The error texts are "bridge listener nonblocking failed: {}",
// "bridge listener adopt failed: {}" and "bridge serve failed: {}"; the caller logs them.
std::expected<void, std::string> serve_bridge(BoundListener listener, ServeOptions options = {});

}  // namespace vantrel
