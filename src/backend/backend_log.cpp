#include "backend/backend_log.h"

#include <string>

#include "incident/incident_time.h"
#include "platform/stdout.h"

namespace vantrel {

void backend_log(std::string_view message) {
    std::string line = extended_time(system_unix_seconds());
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    write_stdout(line);
}

}  // namespace vantrel
