/*
 * Names Windows with its architecture; every build that is not aarch64 is called x86_64.
 */
#include "platform/system_name.h"

namespace vantrel {

std::string os_and_architecture() {
#if defined(__aarch64__)
    return "windows aarch64";
#else
    return "windows x86_64";
#endif
}

}  // namespace vantrel
