#include "platform/signals.h"

#include <windows.h>

#include <csignal>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantrel {

namespace {

// Console control events stand for the termination signals: Ctrl+C is SIGINT; Ctrl+Break, the
// console closing, log-off and shut-down are SIGTERM. The system calls the console handler on a
// thread of its own; the request is queued there and handed to the program's handler on the
// thread qv-signals, as on POSIX. Until a handler is set, requests wait.
std::mutex mutex;
std::condition_variable arrived;
std::deque<int> pending;
std::function<void(int)> handler;
bool receiver_started = false;

BOOL WINAPI on_console_event(DWORD event) {
    {
        std::lock_guard lock(mutex);
        pending.push_back(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    }
    arrived.notify_all();
    // Log-off and shut-down end the process once the console handler returns: give the exit
    // step the time to stop in order.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
    return TRUE;
}

void receive() {
    for (;;) {
        std::function<void(int)> current;
        int signal_number = 0;
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [] { return !pending.empty() && handler; });
            signal_number = pending.front();
            pending.pop_front();
            current = handler;
        }
        current(signal_number);
    }
}

}  // namespace

void block_termination_signals() { SetConsoleCtrlHandler(on_console_event, TRUE); }

std::expected<void, std::string> on_termination_request(std::function<void(int signal_number)> next) {
    std::lock_guard lock(mutex);
    handler = std::move(next);
    if (!receiver_started) {
        try {
            std::thread(receive).detach();
        } catch (const std::system_error& e) {
            return std::unexpected(std::string("cannot start the thread qv-signals: ") + e.what());
        }
        receiver_started = true;
    }
    arrived.notify_all();
    return {};
}

[[noreturn]] void end_by_signal(int signal_number) {
    // Windows has no default action to re-raise: end with the code a console program gets when
    // Ctrl+C ends it.
    ExitProcess(signal_number == SIGINT ? STATUS_CONTROL_C_EXIT : 1);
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
