// The local backend's log: one line per event on standard output, which the program that starts
// the backend appends to the sidecar log. Each line is the UTC time in RFC 3339 form, a blank and
// the message. Texts from the database layer reach it already cleaned of the database password.
// Any thread; each line is one write, so lines never mix.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantrel {

void backend_log(std::string_view message);

// "2026-12-13T23:30:21Z": UTC to the second.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace vantrel
