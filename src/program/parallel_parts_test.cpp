#include "program/parallel_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vantrel {
namespace {

// Every part runs once, and they run at once: each waits until all have begun, which parts run
// one after the other would never see.
TEST(RunParts, RunsEachPartOnceAllAtOnce) {
    constexpr std::size_t count = 4;
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::condition_variable all_begun;
    std::size_t begun = 0;
    bool met = true;
    run_parts(count, [&](std::size_t k) {
        runs[k].fetch_add(1);
        std::unique_lock lock(mutex);
        ++begun;
        all_begun.notify_all();
        if (!all_begun.wait_for(lock, std::chrono::seconds(30), [&] { return begun == count; })) met = false;
    });
    EXPECT_TRUE(met);
    for (const auto& n : runs) EXPECT_EQ(n.load(), 1);
    run_parts(0, [](std::size_t) { ADD_FAILURE() << "no part to run"; });
}

// A part that fails fails the call, once the others have ended; the lowest part's fault is the
// one passed on.
TEST(RunParts, AFaultIsPassedOnOnceAllHaveEnded) {
    std::atomic<int> ended{0};
    try {
        run_parts(3, [&](std::size_t k) {
            if (k != 0) {
                ++ended;
                throw std::runtime_error("part " + std::to_string(k));
            }
            ++ended;
        });
        ADD_FAILURE() << "no fault passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 1");
    }
    EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace vantrel
