// The clock of the incident reports and the two forms in which they write a time: the extended
// form "2024-05-01T12:00:00Z" (inside reports and markers) and the basic stamp "20240501T120000Z"
// (the report's id). Times are whole seconds of UTC; a clock that stands before the Unix epoch
// counts as the epoch itself. Pure apart from the system clock; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// Seconds since the Unix epoch, negative before it. Tests pass their own clock in its place.
using UnixClock = std::function<std::int64_t()>;

// The system clock, in whole seconds (rounded down).
std::int64_t system_unix_seconds();

std::string extended_time(std::int64_t unix_seconds);
std::string basic_stamp(std::int64_t unix_seconds);

}  // namespace vantrel
