#include "bridge/in_flight_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Place = std::optional<InFlightLimit::Slot>;

// Runs the loop's handlers until the condition holds (or a generous deadline passes).
bool run_until(asio::io_context& io, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.restart();
        io.run_one_for(10ms);
    }
    return true;
}

// A request over the cap waits for a place: it gets one when one is given back, in the order
// the requests came, and every place given back is there again for later requests.
TEST(InFlightLimit, ARequestOverTheCapWaitsForAPlaceInTurn) {
    InFlightLimit limit(2);
    asio::io_context io;
    Place held[2] = {limit.try_enter(), limit.try_enter()};
    ASSERT_TRUE(held[0] && held[1]);
    EXPECT_FALSE(limit.try_enter());

    std::vector<int> served;
    Place waited[2];
    for (int i : {0, 1}) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            waited[i] = co_await limit.enter_within(1h);
            served.push_back(i);
        }, asio::detached);
    }
    io.poll();
    EXPECT_TRUE(served.empty());

    held[1].reset();
    ASSERT_TRUE(run_until(io, [&] { return !served.empty(); }));
    EXPECT_EQ(served, std::vector<int>{0});
    EXPECT_FALSE(limit.try_enter());  // the place went to the waiting request, not to a newcomer
    held[0].reset();
    ASSERT_TRUE(run_until(io, [&] { return served.size() == 2; }));
    EXPECT_EQ(served, (std::vector<int>{0, 1}));
    EXPECT_TRUE(waited[0] && waited[1]);

    waited[0].reset();
    waited[1].reset();
    Place again[2] = {limit.try_enter(), limit.try_enter()};
    EXPECT_TRUE(again[0] && again[1]);
    EXPECT_FALSE(limit.try_enter());
}

// The wait is bounded: past its patience a request gets no place. A wait that never finishes
// (its server stopped with it under way) keeps none either, whether a place had been handed to
// it or not.
TEST(InFlightLimit, AWaitIsBoundedAndAnUnfinishedOneKeepsNoPlace) {
    InFlightLimit limit(1);
    Place held = limit.try_enter();
    {
        asio::io_context io;
        bool done = false;
        Place got;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            got = co_await limit.enter_within(20ms);
            done = true;
        }, asio::detached);
        ASSERT_TRUE(run_until(io, [&] { return done; }));
        EXPECT_FALSE(got);
    }
    for (const bool handed_over : {false, true}) {
        SCOPED_TRACE(handed_over ? "a place handed over" : "still waiting");
        {
            asio::io_context io;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await limit.enter_within(1h); },
                           asio::detached);
            io.poll();
            if (handed_over) held.reset();
        }  // the loop ends with the wait under way
        if (!handed_over) held.reset();
        held = limit.try_enter();
        EXPECT_TRUE(held);
    }
}

}  // namespace
}  // namespace vantrel
