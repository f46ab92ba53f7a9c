/*
 * Turns Win32 and Winsock codes into text with FormatMessageW, converts the UTF-16 result with
 * from_wide, trims it and appends the code. Its predicates group the Win32 and Winsock codes into
 * the kinds the header declares.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace vantrel {

// The system's message in the user's language, as FormatMessageW gives it.
std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // ALLOCATE_BUFFER makes the system allocate the text and store its address through the cast
    // pointer, which is why LocalFree follows. Language 0 lets the system choose the language.
    // IGNORE_INSERTS leaves placeholders literal, since no arguments are passed.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // n counts wide characters without the terminator. When the lookup fails, n is 0 and the
    // fallback text is used.
    std::string message = n > 0 && buffer ? from_wide(std::wstring_view(buffer, n)) : "Unknown error";
    // The buffer is freed before any early exit could skip it, and only after from_wide has copied
    // it.
    if (buffer) LocalFree(buffer);
    // System messages usually end in a line break, which is removed here.
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '\t'))
        message.pop_back();
    // A message made only of blanks also falls back to "Unknown error".
    if (message.empty()) message = "Unknown error";
    return message + " (os error " + std::to_string(code) + ")";
}

bool is_exists_error(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool is_cross_device_error(int code) { return code == ERROR_NOT_SAME_DEVICE; }
// An invalid drive or an unreachable network path also counts as not found.
bool is_not_found_error(int code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
           code == ERROR_BAD_NETPATH;
}
bool is_not_a_folder_error(int code) { return code == ERROR_DIRECTORY; }
// A missing privilege is reported the same way as a denied access.
bool is_access_denied_error(int code) { return code == ERROR_ACCESS_DENIED || code == ERROR_PRIVILEGE_NOT_HELD; }
bool is_no_space_error(int code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }
// A blocking read or write past its SO_RCVTIMEO or SO_SNDTIMEO fails with WSAETIMEDOUT.
bool is_would_block_error(int code) { return code == WSAEWOULDBLOCK || code == WSAETIMEDOUT; }
// This is the code that io_error_text in the HTTP client substitutes for an expired socket limit.
int timed_out_code() { return WSAETIMEDOUT; }
int out_of_memory_code() { return ERROR_NOT_ENOUGH_MEMORY; }

}  // namespace vantrel
