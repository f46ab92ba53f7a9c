// Percent-decoding as URLs use it: "%" followed by two hexadecimal digits (either case) stands
// for that byte; every other byte, a "%" without two digits after it included, stands for
// itself. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The bytes the text stands for; they need not be UTF-8.
std::string percent_decoded(std::string_view text);

}  // namespace vantrel
