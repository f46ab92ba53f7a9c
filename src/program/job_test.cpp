#include "program/job.h"

#include <gtest/gtest.h>

#include <regex>

#include "log/panic.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

TEST(RunJob, AFaultFailsTheJobWithItsNumberAndMessageAndIsLogged) {
    testing::BridgeLogCapture log("job");
    EXPECT_EQ(run_job([] { return 7; }), 7);

    auto quoted = run_job([]() -> int { throw std::runtime_error("bad \"row\"\n"); });
    auto bare = run_job([]() -> int { throw 42; });
    auto located = run_job([]() -> int { throw Fault("restart half-way"); });
    ASSERT_FALSE(quoted);
    ASSERT_FALSE(bare);
    ASSERT_FALSE(located);

    std::smatch number;
    ASSERT_TRUE(std::regex_match(quoted.error(), number,
                                 std::regex(R"(task (\d+) panicked with message "bad \\"row\\"\\n")")))
        << quoted.error();
    // Numbered in the order the jobs start, the successful one included.
    const auto n = std::stoull(number[1].str());
    EXPECT_EQ(bare.error(), "task " + std::to_string(n + 1) + " panicked");
    EXPECT_EQ(located.error(), "task " + std::to_string(n + 2) + " panicked with message \"restart half-way\"");

    const auto text = log.text();
    // One log line each: the line breaks of the description and of the message are escaped.
    EXPECT_NE(text.find(" PANIC: panicked at <unknown>:0:0:\\nbad \"row\"\\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" PANIC: panicked at <unknown>:0:0:\\nunknown fault\n"), std::string::npos) << text;
    EXPECT_NE(text.find("job_test.cpp:"), std::string::npos) << text;  // a Fault's own location
}

}  // namespace
}  // namespace vantrel
