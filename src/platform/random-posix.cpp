/*
 * Fills the buffer from getrandom, call after call, until every byte is written.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vantrel {

bool os_random_bytes(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes counts as failure too, so the loop cannot spin without progress.
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel
