// Facts about the running process.
#pragma once

namespace vantrel {

unsigned long current_process_id();

}  // namespace vantrel
