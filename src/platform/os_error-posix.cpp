#include "platform/os_error.h"

#include <cstring>

namespace vantrel {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    std::string message = ::strerror_r(code, buf, sizeof buf);
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '\t')) {
        message.pop_back();
    }
    return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace vantrel
