#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "platform/thread.h"

namespace vantrel {

namespace {

// The signals blocked at start; fixed before any thread exists, read-only afterwards.
sigset_t blocked_set;
bool blocked = false;

// The receiver's handler and whether the receiver runs. Process-wide because signals are.
std::mutex handler_mutex;
std::function<void(int)> current_handler;
bool receiver_started = false;

void unblock_on_this_thread() {
    if (blocked) pthread_sigmask(SIG_UNBLOCK, &blocked_set, nullptr);
}

}  // namespace

void block_termination_signals() {
    sigemptyset(&blocked_set);
    sigaddset(&blocked_set, SIGINT);
    sigaddset(&blocked_set, SIGTERM);
    // Started under nohup: hanging up is meant to pass unnoticed.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaddset(&blocked_set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked_set, nullptr);
    blocked = true;
}

std::expected<void, std::string> on_termination_request(std::function<void(int)> handler) {
    std::lock_guard lock(handler_mutex);
    current_handler = std::move(handler);
    if (receiver_started || !blocked) return {};
    auto started = start_named_thread("qv-signals", [] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&blocked_set, &sig) != 0) continue;
            std::function<void(int)> handler;
            {
                std::lock_guard lock(handler_mutex);
                handler = current_handler;
            }
            if (handler) handler(sig);
            else end_by_signal(sig);
        }
    });
    if (!started) {
        // Nothing would ever receive the requests: let them act as they would by default.
        unblock_on_this_thread();
        return std::unexpected(started.error());
    }
    receiver_started = true;
    return {};
}

void end_by_signal(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    ::raise(signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Only reached when the signal's default action does not end a process.
    ::_exit(128 + signal_number);
}

std::string signal_name(int signal_number) {
    const char* abbreviation = ::sigabbrev_np(signal_number);
    return std::string("SIG") + (abbreviation ? abbreviation : std::to_string(signal_number));
}

}  // namespace vantrel
