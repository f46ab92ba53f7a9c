// Environment variables and well-known folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantrel {

// The variable's value when it is set and valid UTF-8; absent otherwise.
std::optional<std::string> env_text(const char* name);

// The variable's value as the system holds it (any bytes) when set; absent otherwise.
std::optional<std::string> env_os_text(const char* name);

// Whether the variable is set at all, whatever its value.
bool env_present(const char* name);

// The user's temporary folder.
std::filesystem::path temp_folder();

}  // namespace vantrel
