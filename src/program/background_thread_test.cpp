#include "program/background_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log/panic.h"
#include "program/waitable_flag.h"
#include "testing/test_files.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vantrel {
namespace {

using namespace std::chrono_literals;

bool has_panic_line(const testing::BridgeLogCapture& log, const std::string& message) {
    for (const auto& line : log.messages())
        if (line.starts_with("PANIC: panicked at ") && line.ends_with(message)) return true;
    return false;
}

TEST(BackgroundWork, AFaultIsLoggedAsThePanicHookLogsItAndGoesNoFurther) {
    testing::BridgeLogCapture log{"background-work"};
    EXPECT_TRUE(run_as_background_work([] {}));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_FALSE(run_as_background_work([] { throw Fault("the watch lost its child"); }));
    EXPECT_TRUE(has_panic_line(log, "the watch lost its child"));
    EXPECT_FALSE(run_as_background_work([] { throw 42; }));
    EXPECT_EQ(log.messages().size(), 2u);
}

// The work runs on a thread of its own, under its name cut to the system's limit; a fault there
// is logged and the process goes on.
TEST(BackgroundThread, RunsNamedAndItsFaultIsLogged) {
    testing::BridgeLogCapture log{"background-thread"};
    WaitableFlag ran;
    std::thread::id where;
    std::string name;
    auto started = start_background_thread("qv-a-rather-long-name", [&] {
        where = std::this_thread::get_id();
#ifndef _WIN32
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
#endif
        ran.set();
        throw Fault("background fault");
    });
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(ran.wait_for(30s));
    EXPECT_NE(where, std::this_thread::get_id());
#ifndef _WIN32
    EXPECT_EQ(name, "qv-a-rather-lon");
#endif
    // The line follows the flag: wait for it (the limit only ends a test that hangs).
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!has_panic_line(log, "background fault") && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(has_panic_line(log, "background fault"));
}

}  // namespace
}  // namespace vantrel
