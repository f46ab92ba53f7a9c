// Hands a file or folder to the desktop's file manager. The program is started detached and not
// waited for; it runs on by itself. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantrel {

// The start failure's description when the file manager cannot be started.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target);

}  // namespace vantrel
