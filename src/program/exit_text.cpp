#include "program/exit_text.h"

#include <cerrno>
#include <cstdint>

#include "platform/os_error.h"
#include "platform/signals.h"

namespace vantrel {

std::string exit_text(const ProcessExit& exit) {
    if (exit.signal) return "signal: " + std::to_string(*exit.signal) + " (" + signal_name(*exit.signal) + ")";
    // The process layer gives -1 and no signal only when the child's end could not be learnt:
    // somebody else reaped it.
    if (exit.exit_code == -1) return "waiting for the process failed: " + os_error_text(ECHILD);
    auto code = static_cast<std::uint32_t>(exit.exit_code);
    if (!(code & 0x8000'0000u)) return "exit code: " + std::to_string(code);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string digits;
    for (; code != 0; code >>= 4) digits.insert(digits.begin(), HEX[code & 15]);
    return "exit code: 0x" + digits;
}

}  // namespace vantrel
