#include "backend/backend_log.h"

#include <cstdio>

#include "platform/stdout.h"

namespace vantrel {

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

void backend_log(std::string_view message) {
    std::string line = utc_timestamp(std::chrono::system_clock::now());
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    write_stdout(line);
}

}  // namespace vantrel
