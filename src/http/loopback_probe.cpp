#include "http/loopback_probe.h"

#include <map>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A probe in flight and those awaiting it: they wait on a timer that never expires, and the
// probe's end cancels it, which wakes them all.
struct Flight {
    explicit Flight(const asio::any_io_executor& executor)
        : ended(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer ended;
    bool open = false;
};

using FlightKey = std::pair<std::uint16_t, std::chrono::milliseconds::rep>;

// The probes in flight on one event loop, owned by the loop itself (an Asio service), so they
// end with it and loops never share them.
class ProbesInFlight final : public asio::execution_context::service {
public:
    using key_type = ProbesInFlight;
    static inline asio::execution_context::id id;

    explicit ProbesInFlight(asio::execution_context& context) : service(context) {}

    std::map<FlightKey, std::shared_ptr<Flight>> flights;

private:
    void shutdown() override { flights.clear(); }
};

// Ends a flight however its probe ends (with an answer, or with the prober's frame destroyed):
// no awaiting caller is left waiting for a probe that no longer runs.
class FlightEnd {
public:
    FlightEnd(ProbesInFlight& probes, FlightKey key, std::shared_ptr<Flight> flight)
        : probes_(probes), key_(key), flight_(std::move(flight)) {}
    FlightEnd(const FlightEnd&) = delete;
    FlightEnd& operator=(const FlightEnd&) = delete;
    ~FlightEnd() {
        auto found = probes_.flights.find(key_);
        if (found != probes_.flights.end() && found->second == flight_) probes_.flights.erase(found);
        flight_->ended.cancel();
    }

private:
    ProbesInFlight& probes_;
    FlightKey key_;
    std::shared_ptr<Flight> flight_;
};

}  // namespace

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

asio::awaitable<bool> shared_loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    auto& probes = asio::use_service<ProbesInFlight>(asio::query(executor, asio::execution::context));
    const FlightKey key{port, limit.count()};
    if (auto found = probes.flights.find(key); found != probes.flights.end()) {
        // Held here: the flight leaves the map when its probe ends, before this wakes.
        std::shared_ptr<Flight> flight = found->second;
        co_await flight->ended.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return flight->open;
    }
    auto flight = std::make_shared<Flight>(executor);
    probes.flights.emplace(key, flight);
    FlightEnd end(probes, key, flight);
    flight->open = co_await loopback_port_accepts(port, limit);
    co_return flight->open;
}

}  // namespace vantrel
