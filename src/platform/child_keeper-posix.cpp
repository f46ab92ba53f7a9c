#include "platform/child_keeper.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform/os_error.h"

namespace vantrel {

namespace {

// The program's end of the socket pair to the keeper; -1 while none runs. Set once, by
// start_child_keeper.
std::atomic<int> keeper_socket{-1};

// Far more than the children of run_process that ever run side by side; a group beyond them goes
// unkept.
constexpr std::size_t KEPT_GROUPS = 4096;
// How long the groups get to end after SIGTERM before they are killed.
constexpr long GROUP_GRACE_MS = 500;
constexpr long LOOK_EVERY_MS = 10;

void forget(pid_t* kept, std::size_t& count, std::size_t i) { kept[i] = kept[--count]; }

// The keeper's life. It is forked from a process that may run many threads, so it calls nothing
// but the system (no allocation, no lock) until it exits.
[[noreturn]] void keep_groups(int socket) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    setsid();
    // Asked of the kernel directly: a sanitizer build's own prctl also names the thread in its
    // records, under a lock that another thread of the program may have held at the fork.
    syscall(SYS_prctl, PR_SET_NAME, "qv-child-keeper", 0, 0, 0);
    // Nothing of the program's stays open in it (no file, lock, listener or terminal), so that it
    // keeps nothing alive, and the program's end of the socket closes when the program ends.
    if (socket > 0) close_range(0, static_cast<unsigned>(socket) - 1, 0);
    close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);

    pid_t kept[KEPT_GROUPS];
    std::size_t count = 0;
    for (;;) {
        std::int32_t record = 0;
        const ssize_t n = recv(socket, &record, sizeof record, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) break;  // the program has ended
        if (record > 0 && count < KEPT_GROUPS) {
            kept[count++] = record;
        } else if (record < 0) {
            for (std::size_t i = 0; i < count; ++i)
                if (kept[i] == -record) {
                    forget(kept, count, i);
                    break;
                }
        }
    }
    for (std::size_t i = 0; i < count; ++i) kill(-kept[i], SIGTERM);
    for (long waited = 0; count > 0 && waited < GROUP_GRACE_MS; waited += LOOK_EVERY_MS) {
        const timespec pause{0, LOOK_EVERY_MS * 1000 * 1000};
        nanosleep(&pause, nullptr);
        // A group found gone is forgotten at once, so that its id is never signalled again.
        for (std::size_t i = 0; i < count;)
            if (kill(-kept[i], 0) != 0 && errno == ESRCH) forget(kept, count, i);
            else ++i;
    }
    for (std::size_t i = 0; i < count; ++i) kill(-kept[i], SIGKILL);
    _exit(0);
}

void tell_keeper(std::int32_t record) {
    const int socket = keeper_socket.load();
    if (socket < 0) return;
    // Never waits and never raises SIGPIPE: a keeper that is gone or behind costs the program
    // nothing but the guard.
    (void)send(socket, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

std::expected<void, std::string> start_child_keeper() {
    if (keeper_socket.load() >= 0) return {};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(os_error_text(errno));
    // Forked twice, so that the keeper is not the program's child: nobody has to reap it, and it
    // is not among the processes that the program started.
    const pid_t middle = _Fork();
    if (middle == 0) {
        const pid_t keeper = _Fork();
        if (keeper == 0) keep_groups(ends[1]);
        _exit(keeper < 0 ? 1 : 0);
    }
    const int error = errno;
    ::close(ends[1]);
    if (middle < 0) {
        ::close(ends[0]);
        return std::unexpected(os_error_text(error));
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(ends[0]);
        return std::unexpected("the keeper could not be started");
    }
    keeper_socket.store(ends[0]);
    return {};
}

void keep_child(std::uint32_t pid) { tell_keeper(static_cast<std::int32_t>(pid)); }

void release_child(std::uint32_t pid) { tell_keeper(-static_cast<std::int32_t>(pid)); }

}  // namespace vantrel
