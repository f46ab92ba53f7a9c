// Unicode White_Space at the ends of a text, and between its tokens, for UTF-8 that is already
// well-formed (output of external programs after lossy conversion, environment values).
// Pure; any thread. The views point into the given text.
#pragma once

#include <string_view>
#include <vector>

namespace vantrel {

std::string_view trim_white_start(std::string_view text);
std::string_view trim_white_end(std::string_view text);
std::string_view trim_white(std::string_view text);

// The runs of non-white characters, in order.
std::vector<std::string_view> split_white(std::string_view text);

}  // namespace vantrel
