// Operating-system error texts: the system's message for a code, trailing white space removed,
// then " (os error {code})".
#pragma once

#include <string>
#include <system_error>

namespace vantrel {

std::string os_error_text(int code);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace vantrel
