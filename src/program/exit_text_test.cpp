/*
 * Checks each form exit_text gives: a plain code, a code with its top bit set in hexadecimal, a
 * signal with its name, and a failed wait.
 */
#include "program/exit_text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(ExitText, Forms) {
    EXPECT_EQ(exit_text({3, std::nullopt}), "exit code: 3");
    EXPECT_EQ(exit_text({0, std::nullopt}), "exit code: 0");
    EXPECT_EQ(exit_text({static_cast<int>(0xC0000005u), std::nullopt}), "exit code: 0xc0000005");
    EXPECT_EQ(exit_text({-1, 9}), "signal: 9 (SIGKILL)");
    // -1 with no signal is the case where the child's end could not be learnt, shown with the
    // system's text for ECHILD.
    EXPECT_EQ(exit_text({-1, std::nullopt}), "waiting for the process failed: No child processes (os error 10)");
}

}  // namespace
}  // namespace vantrel
