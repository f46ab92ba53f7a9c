// The directories of a PATH value, split by this platform's rule. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Every entry in order, empty ones included (an empty value gives one empty entry); an empty
// entry stands for the current folder.
std::vector<std::string> split_path_list(std::string_view value);

}  // namespace vantrel
