#include "platform/signals.h"

#include <windows.h>

#include <csignal>
#include <condition_variable>
#include <mutex>

namespace vantrel {

namespace {

// Console control events stand for the termination signals: Ctrl+C is SIGINT; Ctrl+Break, the
// console closing, log-off and shut-down are SIGTERM. The handler runs on a thread the system
// starts and must not return before the request was taken, or the process is ended at once.
std::mutex mutex;
std::condition_variable arrived;
int pending = 0;

BOOL WINAPI on_console_event(DWORD event) {
    {
        std::lock_guard lock(mutex);
        pending = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    }
    arrived.notify_all();
    // Log-off and shut-down end the process once the handler returns: give the main thread the
    // time to stop in order.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

void block_termination_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int wait_for_termination_signal() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [] { return pending != 0; });
    return pending;
}

std::string signal_name(int signal_number) {
    switch (signal_number) {
        case 1: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case 9: return "SIGKILL";
        case SIGSEGV: return "SIGSEGV";
        case 13: return "SIGPIPE";
        case SIGTERM: return "SIGTERM";
        case SIGBREAK: return "SIGBREAK";
        default: return "SIG" + std::to_string(signal_number);
    }
}

}  // namespace vantrel
