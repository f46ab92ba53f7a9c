/*
 * Builds error texts from strerror_r, and maps errno values onto the error kinds that callers tell
 * apart.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace vantrel {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    std::string message = ::strerror_r(code, buf, sizeof buf);
    // Trailing blanks and line ends are trimmed, so the suffix follows the message directly.
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '\t')) {
        message.pop_back();
    }
    // For code 13 the text ends in " (os error 13)", whatever message precedes it.
    return message + " (os error " + std::to_string(code) + ")";
}

bool is_exists_error(int code) { return code == EEXIST; }
bool is_cross_device_error(int code) { return code == EXDEV; }
bool is_not_found_error(int code) { return code == ENOENT; }
bool is_not_a_folder_error(int code) { return code == ENOTDIR; }
// EPERM counts as denied along with EACCES.
bool is_access_denied_error(int code) { return code == EACCES || code == EPERM; }
// A spent disk quota (EDQUOT) is reported as full storage.
bool is_no_space_error(int code) { return code == ENOSPC || code == EDQUOT; }
// Both names are tested, because EAGAIN and EWOULDBLOCK may be different values on some systems.
bool is_would_block_error(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
int timed_out_code() { return ETIMEDOUT; }
int out_of_memory_code() { return ENOMEM; }

}  // namespace vantrel
