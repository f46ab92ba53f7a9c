// The process's standard output, written directly and unbuffered: one call per line, so that
// lines from several threads never interleave inside a line when the output is a file opened for
// appending or a pipe. Best effort: a failed write is dropped. Any thread.
#pragma once

#include <string_view>

namespace vantrel {

void write_stdout(std::string_view text);

}  // namespace vantrel
