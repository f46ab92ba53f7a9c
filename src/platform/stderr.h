// The process's standard error, written directly: unbuffered, so that a line is out before an
// abort. Best effort: a failed write is dropped. Any thread; concurrent lines may interleave.
#pragma once

#include <string_view>

namespace vantrel {

void write_stderr(std::string_view text);

}  // namespace vantrel
