/*
 * Fills the buffer from the system's preferred generator through BCryptGenRandom.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace vantrel {

bool os_random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        // The length goes in as a ULONG, so requests are cut into chunks of at most 2^30 bytes: a
        // request for 3 GiB becomes three calls.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace vantrel
