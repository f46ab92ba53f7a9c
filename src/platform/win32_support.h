// Windows only, for the *-win32.cpp files: conversions between the UTF-8 texts the program keeps
// and the UTF-16 the system's wide functions take, the error code of the last failed call,
// command-line quoting, the present path of an open handle, and Winsock's start-up. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// An unpaired surrogate becomes U+FFFD.
std::string from_wide(std::wstring_view wide);
// GetLastError() as the int the platform headers carry.
int last_error();
// Quotes one argument for a command line as CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(std::wstring_view argument);

// The present path of an open file or folder as the system resolves its handle (the \\?\ form);
// absent when the system cannot tell. `handle` is a HANDLE.
std::optional<std::filesystem::path> handle_path(void* handle);

// Writes all of `text` to a standard handle (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE); gives up
// quietly when there is none or it takes nothing.
void write_standard_handle(unsigned long which, std::string_view text);

// Starts Winsock once for the process (idempotent; later calls return at once).
void ensure_winsock();

}  // namespace vantrel
