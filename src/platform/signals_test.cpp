#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// Each case runs in a child process of its own: the mask and the receiver are process-wide.
[[noreturn]] void wait_to_be_ended() {
    for (;;) ::pause();
}

TEST(TerminationRequests, WaitUntilAHandlerIsSetAndHangUpFollowsNohup) {
    struct Case {
        const char* name;
        bool hangup_ignored;
        int expected;  // the first request the handler sees (the lowest number comes first)
    } cases[] = {
        {"hang-up counts", false, SIGHUP},
        {"hang-up ignored as under nohup", true, SIGINT},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.hangup_ignored) ::signal(SIGHUP, SIG_IGN);
                block_termination_signals();
                // Sent before anyone listens (pending at once, since they are blocked): the process
                // must survive them and keep them.
                ::kill(::getpid(), SIGTERM);
                ::kill(::getpid(), SIGINT);
                ::kill(::getpid(), SIGHUP);
                (void)on_termination_request([](int sig) { ::_exit(sig); });
                wait_to_be_ended();
            },
            ::testing::ExitedWithCode(c.expected), "")
            << c.name;
    }
}

TEST(TerminationRequests, EndBySignalEndsAsTheSignalWould) {
    EXPECT_EXIT(
        {
            block_termination_signals();
            (void)on_termination_request(end_by_signal);
            ::kill(::getpid(), SIGTERM);
            wait_to_be_ended();
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace vantrel
