#include "platform/process_tree.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_info.h"

#include <thread>

namespace vantrel {
namespace {

TEST(ProcessRunning, CountsAZombieAsGone) {
    EXPECT_TRUE(process_running(static_cast<std::uint32_t>(current_process_id())));
    auto child = start_process(ProcessSpec{{"sh", "-c", "read line"}}, StreamTarget::null(), StreamTarget::null());
    ASSERT_TRUE(child);
    auto pid = static_cast<std::uint32_t>(child->pid());
    // stdin is empty, so the child ends at once; until it is reaped it is a zombie.
    for (int i = 0; i < 500 && process_running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_running(pid));
    EXPECT_FALSE(child->try_wait() == std::nullopt);
    EXPECT_FALSE(process_running(0));
}

}  // namespace
}  // namespace vantrel
