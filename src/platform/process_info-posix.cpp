/*
 * Answers questions about the running process from POSIX calls and Linux's /proc: its ids, its
 * executable's path and the processors it may use; exit_process_now flushes C streams, then ends
 * at once.
 */
#include "platform/process_info.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vantrel {

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

unsigned long parent_process_id() { return static_cast<unsigned long>(::getppid()); }

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity set can be narrower than the machine; if the call fails or the set is empty,
    // hardware_concurrency is used, raised to at least 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void exit_process_now(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vantrel
