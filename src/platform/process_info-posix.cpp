#include "platform/process_info.h"

#include <unistd.h>

namespace vantrel {

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace vantrel
