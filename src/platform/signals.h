// Termination requests from outside (SIGINT, SIGTERM on POSIX). block_termination_signals must
// run on the main thread before any other thread starts, so that every thread inherits the mask
// and the requests wait for wait_for_termination_signal.
#pragma once

#include <string>

namespace vantrel {

void block_termination_signals();

// Blocks until a termination request arrives; returns its number.
int wait_for_termination_signal();

// The signal's abbreviated name with its "SIG" prefix ("SIGKILL"), or "SIG" and the number
// when the system knows no name for it.
std::string signal_name(int signal_number);

}  // namespace vantrel
