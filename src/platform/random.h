// The operating system's random source. Safe on any thread; keeps no state.
#pragma once

#include <cstddef>

namespace vantrel {

// Fills the buffer with random bytes from the OS; false when the source fails.
bool os_random_bytes(unsigned char* out, std::size_t size);

}  // namespace vantrel
