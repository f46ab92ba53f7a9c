// A JSON string written straight into a reply or file, for texts too large to go through a
// general JSON value first. Escapes exactly what the bridge's JSON writer escapes: the quotation
// mark, the backslash and the control characters below U+0020 (\b \t \n \f \r, else \u00xx);
// every other byte is copied, so the text must already be UTF-8. Pure, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/cpu_features.h"

namespace vantrel {

void append_json_string(std::string& out, std::string_view utf8);

// How many bytes append_json_string adds for the text, less its two quotation marks. `unit`
// (here and below) is for tests; the result is the same with each.
std::size_t json_string_size(std::string_view utf8, VectorUnit unit = VectorUnit::Best);

// How far escape_json_to got: the bytes of the text it took, and the bytes it wrote for them.
struct EscapeProgress {
    std::size_t read = 0;
    std::size_t written = 0;
};

// Writes the escaped form of `text` (no quotes) to `out`, which has room for `room` bytes, for
// as many of the text's bytes as fit whole (an escape is never cut); the rest is for a later
// call. The text may be cut anywhere between calls: escapes are of single bytes.
EscapeProgress escape_json_to(std::string_view text, char* out, std::size_t room,
                              VectorUnit unit = VectorUnit::Best);

}  // namespace vantrel
