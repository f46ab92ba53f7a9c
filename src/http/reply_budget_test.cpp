#include "http/reply_budget.h"

#include <gtest/gtest.h>

#include <future>

namespace vantrel {
namespace {

using std::chrono::milliseconds;

// Shares fit while they leave the room asked to be kept free; a share given back, whole or in
// part, makes room again; a share larger than the budget is refused without waiting.
TEST(ReplyBudget, SharesFitWithinTheBudget) {
    ReplyBudget budget(100);
    auto a = budget.take(60, milliseconds(0));
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(41, milliseconds(0)));
    EXPECT_FALSE(budget.take(30, milliseconds(0), 11));
    auto b = budget.take(30, milliseconds(0), 10);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.in_use(), 90u);
    a->shrink_to(20);
    EXPECT_EQ(budget.in_use(), 50u);
    EXPECT_TRUE(budget.take(50, milliseconds(0)));  // given back at once
    EXPECT_FALSE(budget.take(101, milliseconds(60'000)));
    b.reset();
    a.reset();
    EXPECT_EQ(budget.in_use(), 0u);
}

// A take that finds no room waits for a share to end, and gets its own then.
TEST(ReplyBudget, ATakeWaitsForAShareToEnd) {
    ReplyBudget budget(100);
    auto held = budget.take(80, milliseconds(0));
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] { return budget.take(50, milliseconds(60'000)).has_value(); });
    held.reset();
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace vantrel
