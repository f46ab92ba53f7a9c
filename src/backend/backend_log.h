// The local backend's log: one line per event on standard output, which the program that starts
// the backend appends to the sidecar log. Each line is the UTC time in RFC 3339 form, a blank and
// the message made one line (text/text_forms.h, one_line_escaped). Texts from the database layer
// reach it already cleaned of the database password.
// Any thread; each line is one write, so lines never mix.
#pragma once

#include <string_view>

namespace vantrel {

void backend_log(std::string_view message);

}  // namespace vantrel
