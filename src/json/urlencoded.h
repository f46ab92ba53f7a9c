// application/x-www-form-urlencoded parsing as the URL Standard defines it, for query strings.
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// Splits at "&" (empty pieces skipped), each piece at its first "=" (none: empty value); in
// names and values "+" becomes a space, "%" with two hex digits becomes that byte, and the
// bytes are read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view input);

}  // namespace vantrel
