#include "http/loopback_probe.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<bool> loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the timer's handler, which may still run after this coroutine has returned.
    auto socket = std::make_shared<tcp::socket>(executor);
    boost::system::error_code ec;
    socket->open(tcp::v4(), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) co_return false;
    // On the loopback a connect is mostly settled at once, accepted or refused; only one still
    // in progress needs the timer and a wait on the loop.
    socket->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec != asio::error::in_progress && ec != asio::error::would_block) co_return !ec;

    asio::steady_timer timer(executor, limit);
    timer.async_wait([socket](const boost::system::error_code& waited) {
        boost::system::error_code ignored;
        if (!waited) socket->close(ignored);
    });
    auto [wait_error] = co_await socket->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (wait_error || !socket->is_open()) co_return false;
    // Writable: the connect has ended, accepted (the socket has a peer) or refused.
    socket->remote_endpoint(ec);
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return !ec;
}

}  // namespace vantrel
