#include "platform/listen_address.h"

namespace vantrel {

// Nothing to set: see the header.
int claim_listen_address(std::uintptr_t) { return 0; }

}  // namespace vantrel
