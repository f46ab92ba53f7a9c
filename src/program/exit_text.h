// How a supervised child ended, as log lines, "lastExit" and give-up reasons show it:
// "exit code: 3", "exit code: 0x80000001" (a code with its top bit set, written in lower-case
// hexadecimal), "signal: 9 (SIGKILL)" for a child ended by a signal, or the system's text when
// waiting for the child failed. Pure; safe on any thread.
#pragma once

#include <string>

#include "platform/process.h"

namespace vantrel {

std::string exit_text(const ProcessExit& exit);

}  // namespace vantrel
