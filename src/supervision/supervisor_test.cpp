#include "supervision/supervisor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/panic.h"
#include "testing/fake_clock.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(RestartBackoff, DoublesUpToSixteenSeconds) {
    std::vector<std::chrono::seconds> delays;
    for (std::uint32_t attempt = 0; attempt <= 6; ++attempt) delays.push_back(restart_backoff(attempt));
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 16s, 16s}));
}

// A child whose wait for its end fails with a fault.
class FaultyChild : public SupervisedChild {
public:
    bool ended = false;

    RunEnd await_end(ChildProcess& child, Watch&) override {
        child.kill_tree();
        (void)child.wait();
        throw Fault("the wait went wrong");
    }
    std::expected<ChildProcess, std::string> start() override { return std::unexpected(std::string("unused")); }
    bool take_over(const std::shared_ptr<ChildProcess>&, Watch&) override { return true; }
    void exited_on_request() override {}
    void counted(const RunEnd&, long long, std::uint32_t) override {}
    void give_up_after(const RunEnd&, long long) override {}
    void start_failed(const std::string&) override {}
    void restart_attempt(std::uint32_t) override {}
    void give_up_without_child() override {}
    void restarted(const ChildProcess&, bool) override {}
    void watch_ended(Watch&) noexcept override { ended = true; }
};

// A fault on the watch thread is logged as a PANIC line and ends that watch as every other end
// does: its component is told, those who wait for its end are woken (a stop does not sit out its
// grace period), and the supervisor is not left waiting for the thread.
TEST(Supervisor, AFaultInTheWatchEndsItLikeAnyOtherEnd) {
    testing::BridgeLogCapture log{"supervisor-fault"};
    testing::FakeClockAndThreads clock;
    ProcessSpec sleeper;
    sleeper.argv = {"sleep", "30"};
    auto started = start_process(sleeper, StreamTarget::null(), StreamTarget::null());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto child = std::make_shared<ChildProcess>(std::move(*started));
    auto watch = std::make_shared<Watch>(std::make_shared<WaitableFlag>(), static_cast<std::uint32_t>(child->pid()));
    auto faulty = std::make_shared<FaultyChild>();
    {
        Supervisor supervisor(clock);
        ASSERT_TRUE(supervisor.start_watch("qv-test-watch", watch, child, faulty, 0).has_value());
        EXPECT_TRUE(watch->ended().wait_for(30s));
    }
    EXPECT_TRUE(faulty->ended);
    // The thread writes its PANIC line as it ends, which may be after the watch has said so.
    auto logged = [&log] {
        for (const auto& line : log.messages())
            if (line.starts_with("PANIC: panicked at ") && line.ends_with("the wait went wrong")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged()) << log.text();
}

}  // namespace
}  // namespace vantrel
