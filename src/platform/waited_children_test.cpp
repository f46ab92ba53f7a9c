/*
 * Checks WaitedChildren with start functions that hand back fixed pids instead of starting
 * processes. The first test covers listing under the file name until a child ends, failed starts
 * and unknown ends, and a closed registry that never calls the start function. The second covers
 * wait_until_none returning on the last end or at its deadline.
 */
#include "platform/waited_children.h"

#include <thread>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The optional counter records how often the start function ran, so a test can show that it never
// ran.
WaitedChildren::Start gives(std::uint32_t pid, int* calls = nullptr) {
    return [pid, calls]() -> std::expected<std::uint32_t, std::string> {
        if (calls) ++*calls;
        return pid;
    };
}

TEST(WaitedChildren, ListsChildrenUntilTheyEndAndStartsNoneOnceClosed) {
    WaitedChildren children;
    ASSERT_EQ(children.start("/usr/bin/git", gives(101)), 101u);
    ASSERT_EQ(children.start("initdb", gives(102)), 102u);
    auto failed = children.start("git", [] () -> std::expected<std::uint32_t, std::string> {
        return std::unexpected("No such file or directory (os error 2)");
    });
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    children.ended(102);
    children.ended(999);  // never listed: nothing happens

    std::vector<std::uint32_t> seen;
    const auto listed = children.close([&](const WaitedChild& child) { seen.push_back(child.pid); });
    ASSERT_EQ(listed.size(), 1u);
    // The child started as "/usr/bin/git" is listed under its file name, "git".
    EXPECT_EQ((std::pair{listed[0].pid, listed[0].program}), (std::pair{101u, std::string("git")}));
    EXPECT_EQ(seen, std::vector<std::uint32_t>{101});

    int calls = 0;
    EXPECT_EQ(children.start("git", gives(103, &calls)).error(), PROGRAM_ENDING);
    EXPECT_EQ(calls, 0) << "nothing may start once closed";
}

TEST(WaitedChildren, WaitsUntilTheLastChildEndsOrTheTimePasses) {
    WaitedChildren children;
    EXPECT_TRUE(children.wait_until_none(Clock::now()));
    ASSERT_TRUE(children.start("git", gives(7)));
    // Pid 7 stays listed, so the 20 ms wait runs out and reports false.
    EXPECT_FALSE(children.wait_until_none(Clock::now() + 20ms));
    std::thread ending([&] { children.ended(7); });
    // The long limit only ends a test that hangs; ended(7) on the other thread empties the list
    // and wakes this wait.
    EXPECT_TRUE(children.wait_until_none(Clock::now() + 60s));
    ending.join();
}

}  // namespace
}  // namespace vantrel
