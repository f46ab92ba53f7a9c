/*
 * Spreads one call's parts over new threads while the shared count of free slots allows, runs the
 * rest on the calling thread, then passes on the lowest part's fault.
 */
#include "program/parallel_parts.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

bool PartThreads::take() {
    // A failed compare-exchange reloads `free`, so the loop either takes one slot or finds none
    // left.
    std::size_t free = free_.load();
    while (free > 0)
        if (free_.compare_exchange_weak(free, free - 1)) return true;
    return false;
}

void PartThreads::run(std::size_t count, const std::function<void(std::size_t)>& part) {
    if (count == 0) return;
    std::vector<std::exception_ptr> faults(count);
    const auto guarded = [&](std::size_t k) {
        try {
            part(k);
        } catch (...) {
            faults[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> left_here;  // parts with no thread of their own
    // Reserved first: a vector that grew while holding running threads could throw and leave
    // them unjoined.
    threads.reserve(count - 1);
    left_here.reserve(count - 1);
    for (std::size_t k = 1; k < count; ++k) {
        if (!take()) {
            left_here.push_back(k);
            continue;
        }
        try {
            threads.emplace_back(guarded, k);
        } catch (const std::system_error&) {
            give_back();
            left_here.push_back(k);
        }
    }
    guarded(0);
    for (const std::size_t k : left_here) guarded(k);
    for (auto& thread : threads) {
        thread.join();
        // A slot returns only after its thread has joined, so callers together never exceed the
        // bound.
        give_back();
    }
    for (const auto& fault : faults)
        if (fault) std::rethrow_exception(fault);
}

}  // namespace vantrel
