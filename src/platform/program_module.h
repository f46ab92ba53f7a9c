// Code that only some runs need, with the libraries it needs, is built as a module of its own
// beside the program and loaded the first time a run needs it: the window system's (GTK and
// WebKitGTK) and the session bus's (GIO). A run that never needs them never maps their
// libraries, which keeps the bridge-only mode and a run without a display small and quick to
// start.
//
// A module is looked for only in the folder of the running program's own executable, never
// through a search path or the working folder, so nothing placed elsewhere is ever loaded in
// its stead. A loaded module stays for the rest of the process. Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

// Loads the module file `file_name` from the executable's folder (again, it is the module
// already loaded) and returns the address of its symbol `entry`. The error gives the system's
// reason, naming the file.
std::expected<void*, std::string> load_module_entry(std::string_view file_name, const char* entry);

}  // namespace vantrel
