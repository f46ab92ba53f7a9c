#include "platform/signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

namespace vantrel {

namespace {
sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void block_termination_signals() {
    sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_termination_signal() {
    sigset_t set = termination_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) return sig;
    }
}

std::string signal_name(int signal_number) {
    const char* abbreviation = ::sigabbrev_np(signal_number);
    return std::string("SIG") + (abbreviation ? abbreviation : std::to_string(signal_number));
}

}  // namespace vantrel
