// Buffers of many megabytes (request bodies, decoded texts, whole files) prepared for being
// filled at once. A fresh large allocation otherwise takes one page fault per 4 KiB page as it
// is first written, and on virtual machines those faults cost more than the copy itself. Pure
// advice to the system: contents and sizes are as without it. Safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

// Asks for the pages of [data, data + size) to be backed by large pages where the system
// offers them, and with `map_now` mapped at once rather than one fault at a time (which
// commits the memory now: leave it off where the bytes may never come). Small buffers are
// left alone.
void prepare_large_buffer(char* data, std::size_t size, bool map_now = true);

// The computer's physical memory in bytes (0 when unknown): no buffer larger than this can be
// filled.
std::uint64_t physical_memory_bytes();

// std::string::reserve, followed by prepare_large_buffer over the room beyond the current size.
void reserve_large(std::string& text, std::size_t capacity, bool map_now = true);

}  // namespace vantrel
