#include "program/parallel_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// Parts that each wait until `count` parts have begun, which parts run one after the other on
// one thread never see; whether they all saw it.
struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t begun = 0;
    bool released = false;

    // Waits until `count` have begun, or (with `until_released`) until release().
    bool arrive(std::size_t count, bool until_released = false) {
        std::unique_lock lock(mutex);
        ++begun;
        changed.notify_all();
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return begun >= count && (!until_released || released); });
    }
    void wait_for_begun(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return begun >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Every part runs once, and they run at once while the bound allows.
TEST(PartThreads, RunsEachPartOnceAllAtOnce) {
    constexpr std::size_t count = 4;
    PartThreads threads(count - 1);
    std::vector<std::atomic<int>> runs(count);
    Meeting meeting;
    std::atomic<bool> met = true;
    threads.run(count, [&](std::size_t k) {
        runs[k].fetch_add(1);
        if (!meeting.arrive(count)) met = false;
    });
    EXPECT_TRUE(met);
    for (const auto& n : runs) EXPECT_EQ(n.load(), 1);
    threads.run(0, [](std::size_t) { ADD_FAILURE() << "no part to run"; });
}

// The bound is shared by every caller: while one caller's parts hold every thread it allows, a
// second caller runs all its parts on its own thread; once they end, it gets them again.
TEST(PartThreads, CallersShareTheBound) {
    PartThreads threads(2);
    Meeting first;
    std::atomic<bool> first_met = true;
    std::thread holder([&] {
        threads.run(3, [&](std::size_t) {
            if (!first.arrive(3, true)) first_met = false;
        });
    });
    first.wait_for_begun(3);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on(4);
    threads.run(4, [&](std::size_t k) { ran_on[k] = std::this_thread::get_id(); });
    for (const auto& id : ran_on) EXPECT_EQ(id, caller);
    first.release();
    holder.join();
    EXPECT_TRUE(first_met);

    Meeting again;
    std::atomic<bool> again_met = true;
    threads.run(3, [&](std::size_t) {
        if (!again.arrive(3)) again_met = false;
    });
    EXPECT_TRUE(again_met);
}

// A part that fails fails the call, once the others have ended; the lowest part's fault is the
// one passed on.
TEST(PartThreads, AFaultIsPassedOnOnceAllHaveEnded) {
    PartThreads threads(2);
    std::atomic<int> ended{0};
    try {
        threads.run(3, [&](std::size_t k) {
            ++ended;
            if (k != 0) throw std::runtime_error("part " + std::to_string(k));
        });
        ADD_FAILURE() << "no fault passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "part 1");
    }
    EXPECT_EQ(ended.load(), 3);
}

}  // namespace
}  // namespace vantrel
