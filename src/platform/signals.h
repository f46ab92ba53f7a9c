// Termination requests from outside: SIGINT, SIGTERM and SIGHUP on POSIX (SIGHUP only when the
// program was not started with it ignored, as nohup does). block_termination_signals runs first
// thing in main, before any thread starts, so every thread inherits the mask and no request can
// end the process before the part that runs the exit step is ready for it: until a handler is
// set, requests wait. Children started through process.h get a clean mask of their own; those
// that libraries start (WebKit's helper processes) keep the mask and end with their parent.
//
// Thread-safety: on_termination_request may be called from any thread; the handler runs on the
// thread qv-signals, one request at a time.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace vantrel {

// Call once, on the main thread, before any other thread exists.
void block_termination_signals();

// From now on each termination request goes to `handler` (replacing the handler before). The
// first call starts the thread qv-signals that receives them, so a request that arrived earlier
// reaches this first handler. The error says why that thread could not start; the requests then
// end the process by their default action, as they would without this file.
std::expected<void, std::string> on_termination_request(std::function<void(int signal_number)> handler);

// Ends the process as the signal's default action would (no clean-up, no exit step).
[[noreturn]] void end_by_signal(int signal_number);

// The signal's abbreviated name with its "SIG" prefix ("SIGKILL"), or "SIG" and the number
// when the system knows no name for it.
std::string signal_name(int signal_number);

}  // namespace vantrel
