#include "http/loopback_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Starts `callers` shared probes together on one loop and runs it until all have answered.
std::vector<bool> probe_together(asio::io_context& loop, std::uint16_t port, int callers) {
    std::vector<bool> answers;
    for (int i = 0; i < callers; ++i) {
        asio::co_spawn(loop, shared_loopback_port_accepts(port, 750ms), [&](std::exception_ptr failed, bool open) {
            if (failed) std::rethrow_exception(failed);
            answers.push_back(open);
        });
    }
    loop.restart();
    loop.run();
    return answers;
}

// The connections the probes made: each one waits in the listener's queue even once closed.
int connections_made(tcp::acceptor& listener) {
    listener.non_blocking(true);
    int made = 0;
    for (;;) {
        boost::system::error_code ec;
        tcp::socket accepted = listener.accept(ec);
        if (ec) return made;
        ++made;
    }
}

TEST(SharedLoopbackProbe, CallersInFlightShareOneConnectAndNothingOutlivesIt) {
    asio::io_context listening;
    tcp::acceptor listener(listening, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = listener.local_endpoint().port();
    asio::io_context loop(1);

    EXPECT_EQ(probe_together(loop, port, 8), std::vector<bool>(8, true));
    EXPECT_EQ(connections_made(listener), 1);

    // The next caller finds no probe in flight: its answer comes from a connect of its own.
    EXPECT_EQ(probe_together(loop, port, 1), std::vector<bool>{true});
    EXPECT_EQ(connections_made(listener), 1);

    // Another loop keeps its own probe.
    asio::io_context other(1);
    EXPECT_EQ(probe_together(other, port, 2), std::vector<bool>(2, true));
    EXPECT_EQ(connections_made(listener), 1);
}

TEST(SharedLoopbackProbe, ClosedPortAnswersEveryCallerFalseAndIsAskedAgain) {
    std::uint16_t port = 0;
    {
        asio::io_context listening;
        tcp::acceptor listener(listening, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = listener.local_endpoint().port();
    }
    asio::io_context loop(1);
    EXPECT_EQ(probe_together(loop, port, 4), std::vector<bool>(4, false));

    // A listener appearing after the refusal is seen: the refusal was not kept.
    asio::io_context listening;
    tcp::acceptor listener(listening, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    EXPECT_EQ(probe_together(loop, port, 3), std::vector<bool>(3, true));
    EXPECT_EQ(connections_made(listener), 1);
}

}  // namespace
}  // namespace vantrel
