// The local backend's log: one line per event on standard output, which the program that starts
// the backend appends to the sidecar log. Each line is the UTC time in RFC 3339 form, a blank and
// the message made one line (text/text_forms.h, one_line_escaped) and cut to
// BACKEND_LOG_LINE_BYTES; a value that a request brings is logged through logged_field, so that
// no request can make a line long. Texts from the database layer reach it already cleaned of the
// database password.
//
// The backend runs as long as the program; so that its log stays bounded, each line first moves
// the sidecar log aside when it has grown past its threshold and standard output is that log
// (log/log_files.h). Any thread; one lock orders the rotation and the write of each line, so lines
// never mix and none is written into a file that is being moved aside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr std::size_t BACKEND_LOG_LINE_BYTES = 4096;     // the message, before its cut mark
inline constexpr std::size_t BACKEND_LOG_FIELD_BYTES = 200;     // a value from a request

void backend_log(std::string_view message);

// A value taken from a request (a header, an identifier), for a log line: its debug form
// (quoted, escaped) of at most its first BACKEND_LOG_FIELD_BYTES bytes, marked when cut.
std::string logged_field(std::string_view value);

}  // namespace vantrel
