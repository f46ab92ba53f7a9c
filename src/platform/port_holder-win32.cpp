#include "platform/port_holder.h"

namespace vantrel {

// The last column of netstat's lines is the process id, which Task Manager shows by name.
std::string port_holder_command(std::uint16_t port) {
    return "netstat -ano -p tcp | findstr :" + std::to_string(port);
}

}  // namespace vantrel
