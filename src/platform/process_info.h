// Facts about the running process.
#pragma once

namespace vantrel {

unsigned long current_process_id();

// The number of processors this process may run on (at least 1).
unsigned available_processors();

}  // namespace vantrel
