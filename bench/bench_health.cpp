// Per-call cost of the /health handler and of its one probe (the sidecar connect), without HTTP.
// The handler runs as the server runs it, a coroutine on one event loop, its calls one after
// another (so none shares another's probe).
#include <chrono>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/routes.h"
#include "local/sidecar_supervision.h"

namespace {
template <class F>
double micros_per_call(int calls, F&& f) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}
}  // namespace

int main() {
    constexpr int calls = 20000;
    std::size_t sink = 0;
    double record = micros_per_call(calls, [&] { sink += vantrel::sidecar_status_record(false).size(); });
    double health = 0;
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) sink += (co_await vantrel::health_route_async()).body.size();
            health = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
        },
        boost::asio::detached);
    loop.run();
    std::printf("sidecar_status_record: %.2f us/call\nhealth_route:          %.2f us/call\n(%zu)\n", record, health,
                sink);
}
