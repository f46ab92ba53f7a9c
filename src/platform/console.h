// A visible console for a command line that the hosted service gives: a new terminal window that
// runs the command in a folder and stays open when the command ends. Any thread may call it; it
// returns once the terminal has been started and waits for nothing.
#pragma once

#include <expected>
#include <string>

#include "platform/file_system.h"

namespace vantrel {

// The started process's id, or why no terminal could be started. The terminal starts in the
// folder held open (ProcessSpec::working_folder).
std::expected<int, std::string> open_console(const OpenFolder& folder, const std::string& command);

}  // namespace vantrel
