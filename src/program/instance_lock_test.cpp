#include "program/instance_lock.h"

#include <gtest/gtest.h>

#include "platform/process_info.h"
#include "testing/fake_clock.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

// A second take while the first holds the lock: three more tries, each logged, paused by the
// seam's clock (no real waiting), then busy; the holder's file names it.
TEST(InstanceLock, AHeldLockIsTriedThreeMoreTimesThenReportedBusy) {
    testing::TempFolder folder{"instance-lock"};
    testing::ScopedEnv data{"LOCALAPPDATA", folder.path().string()};
    testing::BridgeLogCapture log{"instance-lock"};
    testing::FakeClockAndThreads clock;
    clock.real_sleeps = false;
    const auto lock_file = folder / "Vantrel" / "qv_instance.lock";

    auto first = take_instance_lock(clock);
    ASSERT_TRUE(std::holds_alternative<LockHeld>(first));
    EXPECT_TRUE(testing::read_file(lock_file).starts_with("pid=" + std::to_string(current_process_id()) + " started="));

    auto second = take_instance_lock(clock);
    auto* busy = std::get_if<LockBusy>(&second);
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->detail.starts_with("another Vantrel instance holds " + lock_file.string() + " (")) << busy->detail;
    EXPECT_EQ(clock.sleeps(), INSTANCE_LOCK_RETRIES);
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with("instance lock busy (")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(") — retrying, " + std::to_string(2 - i) + " left")) << lines[i];
    }
}

}  // namespace
}  // namespace vantrel
