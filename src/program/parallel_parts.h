// Work split into parts that run at once, for work on a large file that one processor would make
// a client wait for. The calling thread runs the first part, and each other one runs on a thread
// of its own while the bound shared by every caller allows one more, else on the calling thread
// after the first: however many callers split work at once, no more than `most` threads run
// beside theirs. The call returns once every part has ended; the threads end with their parts
// (nothing is kept between calls), so a caller splits only work that takes far longer than
// starting a thread, which takes tens of microseconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace vantrel {

class PartThreads {
public:
    explicit PartThreads(std::size_t most) : free_(most) {}
    PartThreads(const PartThreads&) = delete;
    PartThreads& operator=(const PartThreads&) = delete;

    // Runs part(0) … part(count - 1), each once. An exception that leaves a part is passed on
    // once every part has ended (that of the lowest part, when several fail).
    void run(std::size_t count, const std::function<void(std::size_t)>& part);

private:
    bool take();
    void give_back() { free_.fetch_add(1); }

    std::atomic<std::size_t> free_;  // threads that may still be started beside the callers'
};

}  // namespace vantrel
