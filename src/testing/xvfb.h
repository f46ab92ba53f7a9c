// A private X server (Xvfb) for tests that need a display: started on a free display number and
// named in DISPLAY while alive. The server ends with the test process, not before: GTK keeps its
// connection open to the end, and a server that went away under it would end the test as a lost
// display does. While it runs it holds DISPLAY_TEST_LOCK, which the end-to-end tests of the window
// take too: two WebKit views on two private displays at once have been seen to leave one of them
// unpainted, so the tests that show the window take turns. Tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vantrel::testing {

class Xvfb {
public:
    // Absent when Xvfb is not installed or does not start.
    static std::optional<Xvfb> start() {
        // Held until the process ends, like the server itself; taken once, since the process
        // would wait for itself on a second descriptor of the lock.
        static const bool locked = [] {
            int lock = ::open("/tmp/vantrel-display-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            return lock >= 0 && ::flock(lock, LOCK_EX) == 0;
        }();
        (void)locked;
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        std::string fd_text = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0",
                              "1280x800x24", nullptr};
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::close(fds[0]);
            ::execvp("Xvfb", const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            return std::nullopt;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        Xvfb server;
        server.pid_ = pid;
        server.display_ = ":" + number;
        ::setenv("DISPLAY", server.display_.c_str(), 1);
        return server;
    }

    Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }
    Xvfb& operator=(Xvfb&&) = delete;
    ~Xvfb() {
        if (pid_ >= 0) ::unsetenv("DISPLAY");
    }

    const std::string& display() const { return display_; }

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantrel::testing
