// Operating-system error texts: the system's message for a code, trailing white space removed,
// then " (os error {code})".
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace vantrel {

std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Codes that callers tell apart, however the system spells them.
inline bool is_exists_error(int code) {
#ifdef _WIN32
    return code == 80 || code == 183;  // ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS
#else
    return code == EEXIST;
#endif
}

inline bool is_cross_device_error(int code) {
#ifdef _WIN32
    return code == 17;  // ERROR_NOT_SAME_DEVICE
#else
    return code == EXDEV;
#endif
}

}  // namespace vantrel
