#include "platform/child_keeper.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_tree.h"
#include "platform/waited_children.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A program killed outright runs no exit step: the children it waited for, in their sessions of
// their own, end all the same, with what they started in their groups. The program is a process
// of its own here, the death test's, which kills itself while its child runs.
TEST(ChildKeeperDeathTest, ChildrenEndWithAProgramKilledOutright) {
    testing::TempFolder dir;
    const auto pids = dir.path() / "pids";
    auto run_then_be_killed = [&] {
        if (!start_child_keeper()) std::_Exit(1);
        std::thread([&] {
            (void)run_process(ProcessSpec{{"sh", "-c", "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait"}},
                              60s);
        }).detach();
        // Listed means the keeper has been told: a program killed in the instant between the
        // start and that is the case the keeper cannot cover.
        auto listed = [] {
            bool any = false;
            waited_children().each_listed([&](const WaitedChild&) { any = true; });
            return any;
        };
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!(testing::read_file(pids).ends_with('\n') && listed()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ::raise(SIGKILL);
    };
    EXPECT_EXIT(run_then_be_killed(), ::testing::KilledBySignal(SIGKILL), "");
    std::ifstream in(pids);
    std::uint32_t child = 0, grandchild = 0;
    in >> child >> grandchild;
    ASSERT_GT(grandchild, 0u);
    for (auto pid : {child, grandchild}) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (process_running(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(process_running(pid)) << pid << " outlived the program";
    }
}

}  // namespace
}  // namespace vantrel
