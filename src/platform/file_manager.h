// Shows a file or folder in the desktop's file manager. Showing never runs anything: a folder is
// opened as a folder, and a file is shown selected in its folder (or, where no file manager
// offers that, its folder is opened); a file itself is never handed to a program that would
// open it with the application of its type. Returns once the file manager was asked (a program
// started for it runs on by itself, not waited for). Safe from any thread; may block for a few
// seconds while a file manager answers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel {

// The start failure's description when no file manager could be asked.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& target);

}  // namespace vantrel
