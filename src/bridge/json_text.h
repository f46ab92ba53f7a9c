// A JSON string written straight into a reply or file, for texts too large to go through a
// general JSON value first. Escapes exactly what the bridge's JSON writer escapes: the quotation
// mark, the backslash and the control characters below U+0020 (\b \t \n \f \r, else \u00xx);
// every other byte is copied, so the text must already be UTF-8. Pure, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

void append_json_string(std::string& out, std::string_view utf8);

}  // namespace vantrel
