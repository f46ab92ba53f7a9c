// The children that run_process (process.h) has started and waits for, while they run: the
// process-wide registry `waited_children`, owned by this module and used by the process-*.cpp
// files alone. The exit step ends the children listed (end_waited_children in process.h) and
// closes the registry, so that none starts after it; the keeper (child_keeper.h) hears of each,
// so that they end with the program also when no exit step runs.
//
// Lock: one mutex per registry guards its list and whether it is closed. It is held while a
// child is started, so that the exit step either finds the child listed or the start finds the
// registry closed, and while the exit step signals the children listed; a child is taken off the
// list before it is reaped, so a listed pid is always that child's. Nothing else is done under
// it; the children run, and are waited for, outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The start failure once the registry is closed.
inline constexpr std::string_view PROGRAM_ENDING = "the program is ending";

struct WaitedChild {
    std::uint32_t pid = 0;
    std::string program;  // the file name of its program, for the exit's log line
};

class WaitedChildren {
public:
    using Start = std::function<std::expected<std::uint32_t, std::string>()>;

    // Runs `start`, which starts the child of argv[0] `program` and gives its pid, and lists the
    // child; once the registry is closed nothing is started and the error is PROGRAM_ENDING.
    std::expected<std::uint32_t, std::string> start(std::string_view program, const Start& start);
    // Takes the child off the list; called when it has ended, before it is reaped.
    void ended(std::uint32_t pid);
    // Closes the registry for good and calls `each` for every child listed.
    std::vector<WaitedChild> close(const std::function<void(const WaitedChild&)>& each);
    // Calls `each` for every child still listed.
    void each_listed(const std::function<void(const WaitedChild&)>& each);
    // Waits until no child is listed, or `until` passes; whether none is.
    bool wait_until_none(std::chrono::steady_clock::time_point until);

private:
    std::mutex mutex_;
    std::condition_variable emptied_;
    std::vector<WaitedChild> children_;  // under mutex_
    bool closed_ = false;                // under mutex_
};

// The program's registry: every child of run_process while it runs.
WaitedChildren& waited_children();

}  // namespace vantrel
