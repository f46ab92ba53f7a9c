// Facts about the running process, and its abrupt end.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel {

unsigned long current_process_id();

// The process that started this one; once that process has ended, another (on POSIX, the one
// that adopts orphans), so a change tells that the starter is gone.
unsigned long parent_process_id();

// The number of processors this process may run on (at least 1).
unsigned available_processors();

// The path of the running program's executable file; absent when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

// Flushes the C streams, then ends the process with the code at once: no destructors of static
// objects and no exit handlers run, so threads still working are not pulled from under.
[[noreturn]] void exit_process_now(int code);

}  // namespace vantrel
