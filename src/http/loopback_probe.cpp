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
    asio::steady_timer timer(executor, limit);
    timer.async_wait([socket](const boost::system::error_code& waited) {
        boost::system::error_code ignored;
        if (!waited) socket->close(ignored);
    });
    // Asio tries the connect at once without blocking (on the loopback it is mostly settled
    // then, accepted or refused) and otherwise waits for it on the loop; closing the socket at
    // the limit ends that wait.
    auto [ec] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                               asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return !ec;
}

}  // namespace vantrel
