// Environment variables and well-known folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The variable's value when it is set and valid UTF-8; absent otherwise.
std::optional<std::string> env_text(const char* name);

// The variable's value as the system holds it (any bytes) when set; absent otherwise.
std::optional<std::string> env_os_text(const char* name);

// Whether the variable is set at all, whatever its value.
bool env_present(const char* name);

// The user's temporary folder.
std::filesystem::path temp_folder();

// Where a value that a program finds in its environment comes from, as the status window words
// it after "key": on Windows the user sets such variables in the system's settings ("on your
// Windows settings"); elsewhere they come from the session or shell that started the program
// ("from your environment").
std::string_view environment_source_phrase();

}  // namespace vantrel
