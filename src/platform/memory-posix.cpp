#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vantrel {

void prepare_large_buffer(char* data, std::size_t size, bool map_now) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size < (std::size_t{1} << 20)) return;
    auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= start) return;
    // Large pages first: where transparent huge pages are offered on request only, this is
    // the request, and it turns thousands of faults into a few dozen. Then, if asked, all is
    // mapped in one call instead of page by page as the buffer fills.
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    if (map_now) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

void reserve_large(std::string& text, std::size_t capacity, bool map_now) {
    if (capacity <= text.capacity()) return;
    text.reserve(capacity);
    prepare_large_buffer(text.data() + text.size(), text.capacity() - text.size(), map_now);
}

}  // namespace vantrel
