/*
 * Tests the fatal-error road end to end. A failed VANTREL_CHECK dies with the panic description on
 * stderr and leaves a PANIC line in the bridge log. An exception thrown on a worker thread after
 * install_panic_hook is logged the same way before the default terminate report. panic_description
 * drops the message part when the message is empty.
 */
#include "log/panic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/test_files.h"

namespace vantrel {
namespace {

class PanicTest : public ::testing::Test {
protected:
    testing::BridgeLogCapture log_{"qv-panic-test"};
};

TEST_F(PanicTest, CheckFailureIsLoggedWithItsLocationThenAborts) {
    EXPECT_DEATH(VANTREL_CHECK(1 + 1 == 3),
        "fatal error: panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nassertion failed: 1 \\+ 1 == 3");
    auto text = log_.text();
    EXPECT_NE(text.find(" PANIC: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos) << text;
    // In the log the newline is the two characters backslash and n, so the whole panic stays on
    // one log line; the death regex sees a real newline on stderr.
    EXPECT_NE(text.find(":\\nassertion failed: 1 + 1 == 3\n"), std::string::npos) << text;
}

TEST_F(PanicTest, UncaughtExceptionOnAnyThreadTakesTheSameRoadAndTheDefaultReportFollows) {
    // The hook is installed inside the statement that dies, so only the dying process runs with
    // it.
    EXPECT_DEATH(
        {
            install_panic_hook();
            std::thread([] { throw Fault("worker lost its footing"); }).join();
        },
        "terminate called after throwing an instance of 'vantrel::Fault'");
    auto text = log_.text();
    EXPECT_NE(text.find(" PANIC: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find(":\\nworker lost its footing\n"), std::string::npos) << text;
}

TEST(PanicDescription, OmitsTheMessageLineWhenEmpty) {
    // The location is taken here so file, line and column match the text exactly; an empty message
    // adds no trailing colon or newline.
    auto here = std::source_location::current();
    auto text = panic_description("", here);
    EXPECT_EQ(text, "panicked at " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                        std::to_string(here.column()));
}

}  // namespace
}  // namespace vantrel
