// Operating-system error texts: the system's message for a code, trailing white space removed,
// then " (os error {code})". And the few kinds of error that callers tell apart, however the
// system spells them (errno values on POSIX, GetLastError codes on Windows). Any thread.
#pragma once

#include <string>
#include <system_error>

namespace vantrel {

std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Something already stands at the name.
bool is_exists_error(int code);
// A rename between two file systems (or volumes), which must become a copy.
bool is_cross_device_error(int code);
// Nothing at the name, or a folder on the way is missing.
bool is_not_found_error(int code);
// A name on the way is not a folder.
bool is_not_a_folder_error(int code);
// The user may not do this to the file.
bool is_access_denied_error(int code);
// The storage is full (or the user's quota spent).
bool is_no_space_error(int code);

// A call on a socket with a time limit that ran out ("try again" on POSIX).
bool is_would_block_error(int code);
// The system's code for a time limit that ran out, for time limits the program keeps itself.
int timed_out_code();

// The system's code for memory that could not be had, for failures found by the program itself
// (a file larger than memory).
int out_of_memory_code();

}  // namespace vantrel
