#include "platform/console.h"

#include "platform/process.h"

namespace vantrel {

// `cmd /C start "" cmd /K {command}`: the outer cmd shows no window and only asks `start` for a
// new console, in which the inner cmd runs the command and stays open when it ends.
std::expected<int, std::string> open_console(const OpenFolder& folder, const std::string& command) {
    ProcessSpec spec;
    spec.argv = {"cmd", "/C", "start", "", "cmd", "/K", command};
    spec.working_folder = &folder;
    return spawn_detached(spec);
}

}  // namespace vantrel
