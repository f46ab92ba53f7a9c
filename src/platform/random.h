// The operating system's random source. Safe on any thread; keeps no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vantrel {

// Fills the buffer with random bytes from the OS; false when the source fails.
bool os_random_bytes(unsigned char* out, std::size_t size);

// `bytes` random bytes as lowercase hexadecimal text; absent when the source fails.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace vantrel
