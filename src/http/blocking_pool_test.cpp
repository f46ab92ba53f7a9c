#include "http/blocking_pool.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/rendezvous.h"

namespace vantrel {
namespace {

namespace asio = boost::asio;

// Runs `jobs` jobs at once on the pool through one event loop, each doing work(i), until all end.
template <class Work>
std::vector<std::thread::id> run_at_once(BlockingPool& pool, int jobs, Work work) {
    asio::io_context loop;
    std::vector<std::thread::id> ran_on(jobs);
    for (int i = 0; i < jobs; ++i)
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                ran_on[i] = co_await pool.run([&, i] {
                    work(i);
                    return std::this_thread::get_id();
                });
            },
            asio::detached);
    loop.run();
    return ran_on;
}

TEST(BlockingPool, StartsNoThreadUntilWorkComes) {
    BlockingPool pool(32);
    EXPECT_EQ(pool.threads_started(), 0u);
}

TEST(BlockingPool, WorkOneAfterAnotherReusesTheIdleThread) {
    BlockingPool pool(32);
    std::thread::id first;
    for (int i = 0; i < 5; ++i) {
        auto ran_on = run_at_once(pool, 1, [](int) {});
        if (i == 0) first = ran_on[0];
        EXPECT_EQ(ran_on[0], first);
    }
    EXPECT_EQ(pool.threads_started(), 1u);
}

// Jobs that each wait for all the others can end only when every one has a thread of its own.
TEST(BlockingPool, GrowsToTheMaximumWhenEveryThreadIsBusy) {
    constexpr int max = 6;
    BlockingPool pool(max);
    testing::Rendezvous all_running(max);
    run_at_once(pool, max, [&](int) { all_running.arrive_and_wait(); });
    EXPECT_EQ(pool.threads_started(), std::size_t{max});
}

TEST(BlockingPool, QueuesWorkBeyondTheMaximum) {
    BlockingPool pool(2);
    testing::Rendezvous pairs(2);
    std::atomic<int> done{0};
    run_at_once(pool, 8, [&](int) {
        pairs.arrive_and_wait();
        ++done;
    });
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(pool.threads_started(), 2u);
}

}  // namespace
}  // namespace vantrel
