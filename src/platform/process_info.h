// Facts about the running process, and its abrupt end.
#pragma once

namespace vantrel {

unsigned long current_process_id();

// The number of processors this process may run on (at least 1).
unsigned available_processors();

// Flushes the C streams, then ends the process with the code at once: no destructors of static
// objects and no exit handlers run, so threads still working are not pulled from under.
[[noreturn]] void exit_process_now(int code);

}  // namespace vantrel
