#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/routes.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The sidecar log is served without a token: reads at once share a small cap, and each keeps its
// place for as long as the server keeps its hold (until its reply is written to a client that may
// read it slowly), together with the bridge state that owns the cap. One over the cap waits for a
// place instead of being turned away.
TEST(SidecarLogRoute, ReadsShareASmallCapAndOneOverItWaitsForAPlace) {
    auto state = std::make_shared<BridgeState>();
    asio::io_context io;
    std::vector<std::shared_ptr<void>> holds;
    for (unsigned i = 0; i <= SIDECAR_LOG_READS_AT_ONCE; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto place = co_await sidecar_log_place(state);
            EXPECT_TRUE(place);
            if (place) holds.push_back(std::move(*place));
        }, asio::detached);
    }
    io.poll();
    EXPECT_EQ(holds.size(), SIDECAR_LOG_READS_AT_ONCE);

    holds.erase(holds.begin());  // a reply written
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (holds.size() < SIDECAR_LOG_READS_AT_ONCE && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(10ms);
    }
    EXPECT_EQ(holds.size(), SIDECAR_LOG_READS_AT_ONCE);

    const std::weak_ptr<BridgeState> owner = state;
    state.reset();
    EXPECT_FALSE(owner.expired());
    holds.clear();
    EXPECT_TRUE(owner.expired());
}

}  // namespace
}  // namespace vantrel
