#include "backend/backend_log.h"

#include <string>

#include "incident/incident_time.h"
#include "platform/stdout.h"
#include "text/text_forms.h"

namespace vantrel {

void backend_log(std::string_view message) {
    std::string line = extended_time(system_unix_seconds());
    line.reserve(line.size() + message.size() + 2);
    line.push_back(' ');
    // One event, one line: the sidecar log is read line by line (its route, the incident reports).
    line.append(one_line_escaped(message));
    line.push_back('\n');
    write_stdout(line);
}

}  // namespace vantrel
