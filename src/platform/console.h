// A visible console for a command line that the hosted service gives: a new terminal window that
// runs the command in a folder and stays open when the command ends. Any thread may call it; it
// returns once the terminal has been started and waits for nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel {

// The started process's id, or why no terminal could be started.
std::expected<int, std::string> open_console(const std::filesystem::path& folder, const std::string& command);

}  // namespace vantrel
