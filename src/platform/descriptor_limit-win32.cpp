#include "platform/descriptor_limit.h"

namespace vantrel {

// Windows has no per-process descriptor limit to raise: handles and sockets are bounded by the
// system's memory only (about 16 million handles per process). The figure stands for "plenty",
// as the unlimited case does on POSIX.
std::uint64_t raise_descriptor_limit() { return 1u << 20; }

}  // namespace vantrel
