/*
 * Checks that a failed check and an uncaught exception thrown on another thread both write a panic
 * record to the bridge log named by QV_BRIDGE_LOG and then end the process. It also checks that a
 * panic description without a message stops after the location. Each fixture test gets its own log
 * file. The death statements run in a child process, and the parent reads the file the child left
 * behind once it has died.
 */
#include "bridge/panic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantrel {
namespace {

// A missing file reads as an empty string, so the finds below fail and print that empty text.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class PanicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests from sharing
        // one log file.
        log_ = std::filesystem::temp_directory_path() /
               ("qv-panic-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
        // A leftover file from an earlier run could otherwise satisfy the finds without this run
        // having written anything.
        std::filesystem::remove(log_);
        ::setenv("QV_BRIDGE_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QV_BRIDGE_LOG");
        std::filesystem::remove(log_);
    }
    std::filesystem::path log_;
};

TEST_F(PanicTest, CheckFailureIsLoggedWithItsLocationThenAborts) {
    // The expected output is a regular expression, so the '+' is escaped here; the log checks
    // below search for the plain text instead.
    EXPECT_DEATH(VANTREL_CHECK(1 + 1 == 3),
        "fatal error: panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nassertion failed: 1 \\+ 1 == 3");
    auto text = read_file(log_);
    EXPECT_NE(text.find(" PANIC: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find("panic_test.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(":\nassertion failed: 1 + 1 == 3\n"), std::string::npos) << text;
}

TEST_F(PanicTest, UncaughtExceptionOnAnyThreadTakesTheSameRoadAndTheDefaultReportFollows) {
    // The hook is installed inside the death statement, so only the child process carries it. The
    // expected stderr is the standard library's default terminate report, so the test requires the
    // hook to log first and then let that report follow.
    EXPECT_DEATH(
        {
            install_panic_hook();
            std::thread([] { throw Fault("worker lost its footing"); }).join();
        },
        "terminate called after throwing an instance of 'vantrel::Fault'");
    auto text = read_file(log_);
    EXPECT_NE(text.find(" PANIC: panicked at "), std::string::npos) << text;
    EXPECT_NE(text.find(":\nworker lost its footing\n"), std::string::npos) << text;
}

TEST(PanicDescription, OmitsTheMessageLineWhenEmpty) {
    auto here = std::source_location::current();
    auto text = panic_description("", here);
    // With an empty message the text ends at file:line:column, with no newline and no message
    // line.
    EXPECT_EQ(text, "panicked at " + std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                        std::to_string(here.column()));
}

}  // namespace
}  // namespace vantrel
