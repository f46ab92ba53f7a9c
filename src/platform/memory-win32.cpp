#include "platform/memory.h"

#include <windows.h>

namespace vantrel {

// Windows offers large pages only to accounts holding the lock-pages right and only through
// VirtualAlloc, not for memory already allocated; the buffers are left to the normal paging.
void prepare_large_buffer(char*, std::size_t, bool) {}

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

void reserve_large(std::string& text, std::size_t capacity, bool map_now) {
    if (capacity <= text.capacity()) return;
    text.reserve(capacity);
    prepare_large_buffer(text.data() + text.size(), text.capacity() - text.size(), map_now);
}

}  // namespace vantrel
