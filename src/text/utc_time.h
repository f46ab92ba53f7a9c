// The two forms in which the program writes a time: the extended form "2024-05-01T12:00:00Z"
// (inside incident reports and markers, the local backend's log lines and key checks) and the
// basic stamp "20240501T120000Z" (an incident report's id). Times are whole seconds of UTC since
// the Unix epoch; one before the epoch is written as the epoch itself. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

std::string extended_time(std::int64_t unix_seconds);
std::string basic_stamp(std::int64_t unix_seconds);

}  // namespace vantrel
