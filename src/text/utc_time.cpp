/*
 * Renders whole seconds of UTC since the Unix epoch as text: civil_time splits them into days and
 * a second of the day and turns the days into a Gregorian date, which format prints through a
 * printf pattern taking the year as long long.
 */
#include "text/utc_time.h"

#include <cstdio>

namespace vantrel {

namespace {

struct CivilTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since the epoch to the proleptic Gregorian calendar (H. Hinnant's civil_from_days), in
// 64-bit arithmetic so that no reading of the clock overflows.
CivilTime civil_time(std::int64_t unix_seconds) {
    // Clamping keeps every division below non-negative, where truncating / and % agree with floor
    // division.
    if (unix_seconds < 0) unix_seconds = 0;
    const std::int64_t days = unix_seconds / 86400;
    const std::int64_t rest = unix_seconds % 86400;
    // Counting from 0000-03-01 puts each leap day at the end of its year; for 0 seconds this gives
    // era 4, doe 135080, yoe 369, doy 306 and mp 10, and so 1 January of 369 + 1600 + 1 = 1970.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

std::string format(std::int64_t unix_seconds, const char* pattern) {
    const CivilTime t = civil_time(unix_seconds);
    char text[64];
    std::snprintf(text, sizeof text, pattern, static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

}  // namespace

std::string extended_time(std::int64_t unix_seconds) {
    return format(unix_seconds, "%04lld-%02u-%02uT%02u:%02u:%02uZ");
}

std::string basic_stamp(std::int64_t unix_seconds) { return format(unix_seconds, "%04lld%02u%02uT%02u%02u%02uZ"); }

}  // namespace vantrel
