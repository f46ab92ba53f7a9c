// The cut of a text into lines, as the secret filter (redaction.h) and the log tails
// (log_tail.h) both take a text. Pure; safe on any thread.
#pragma once

#include <string_view>
#include <vector>

namespace vantrel {

// The lines of a text, in order, as views into it: cut after each line feed, which is not part
// of the line, nor is one carriage return right before it. What follows the last line feed is a
// line only when it is not empty (a carriage return at its end then stays in it).
std::vector<std::string_view> collect_lines(std::string_view text);

}  // namespace vantrel
