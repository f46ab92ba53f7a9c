#include "platform/descriptor_limit.h"

#include <sys/resource.h>

namespace vantrel {

std::uint64_t raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // Unlimited in name only: the kernel's own ceiling still applies.
    if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vantrel
