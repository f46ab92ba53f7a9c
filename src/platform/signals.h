// Termination requests from outside (SIGINT, SIGTERM on POSIX). block_termination_signals must
// run on the main thread before any other thread starts, so that every thread inherits the mask
// and the requests wait for wait_for_termination_signal.
#pragma once

namespace vantrel {

void block_termination_signals();

// Blocks until a termination request arrives; returns its number.
int wait_for_termination_signal();

}  // namespace vantrel
