#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "text/hex.h"

namespace vantrel {

bool os_random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

std::optional<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (!os_random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size())) return std::nullopt;
    return hex_lower(raw);
}

}  // namespace vantrel
