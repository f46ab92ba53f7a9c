/*
 * Picks the system and architecture names at compile time from the compiler's predefined macros
 * and joins them with a space.
 */
#include "platform/system_name.h"

namespace vantrel {

namespace {

constexpr const char* os_name() {
#if defined(__linux__)
    return "linux";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unix";
#endif
}

constexpr const char* architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    // Only 64-bit RISC-V is named; a 32-bit build falls through to unknown.
    return "riscv64";
#else
    return "unknown";
#endif
}

}  // namespace

std::string os_and_architecture() { return std::string(os_name()) + " " + architecture(); }

}  // namespace vantrel
