// Bytes as hexadecimal text, and the percent-encoding of URL parts. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// RFC 3986 percent-encoding: unreserved characters (letters, digits, "-._~") kept, every other
// byte as %XX with capital digits. Fit for one path segment or a userinfo part.
std::string percent_encode(std::string_view text);

}  // namespace vantrel
