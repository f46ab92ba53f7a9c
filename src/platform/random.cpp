/*
 * Draws raw bytes from the OS source into a string, then encodes them as lowercase hex text.
 */
#include "platform/random.h"

#include "text/hex.h"

namespace vantrel {

std::optional<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (!os_random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size())) return std::nullopt;
    return hex_lower(raw);
}

}  // namespace vantrel
