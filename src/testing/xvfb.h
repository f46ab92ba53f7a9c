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
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <random>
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
        std::random_device seed;
        std::mt19937 pick(seed());
        for (int attempt = 0; attempt < 20; ++attempt) {
            int number = std::uniform_int_distribution<int>(1000, 58999)(pick);
            pid_t pid = spawn(number);
            if (pid < 0) return std::nullopt;
            if (!ready_or_ended(pid, number)) continue;
            Xvfb server;
            server.pid_ = pid;
            server.display_ = ":" + std::to_string(number);
            ::setenv("DISPLAY", server.display_.c_str(), 1);
            return server;
        }
        return std::nullopt;
    }

    Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }
    Xvfb& operator=(Xvfb&&) = delete;
    ~Xvfb() {
        if (pid_ >= 0) ::unsetenv("DISPLAY");
    }

    const std::string& display() const { return display_; }

private:
    Xvfb() = default;

    // The server on display `number`, which holds the display's lock file in the /tmp that all
    // the machine's X servers share. (With -displayfd Xvfb takes no lock and tries only its
    // sockets: servers in private network namespaces all chose :0, and with it one compiled
    // keymap file, which one removed while another was reading it; that one ended at start.)
    static pid_t spawn(int number) {
        std::string display = ":" + std::to_string(number);
        // -noreset: a server whose last client leaves starts anew, and refuses the clients that
        // come meanwhile; the check of its start is such a client.
        const char* argv[] = {"Xvfb", display.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                              nullptr};
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("Xvfb", const_cast<char**>(argv));
            ::_exit(127);
        }
        return pid;
    }

    // Whether the server came to answer a client's connection set-up (it does once it has
    // started) as the process that listens on the display: a server whose number another holds
    // ends before it makes its sockets, and until it has, a client may reach the other one.
    // Otherwise the server has ended and is waited for: it ended, or it was ended after a minute.
    static bool ready_or_ended(pid_t pid, int number) {
        for (int tries = 0; tries < 1200; ++tries) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
            if (answering_server(number) == pid) return true;
            ::usleep(50'000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }

    // The process that answers a client's connection set-up on the display (the one that made
    // its socket), or -1 when none accepts one.
    static pid_t answering_server(int number) {
        int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name = "/tmp/.X11-unix/X" + std::to_string(number);  // abstract: after a NUL
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        timeval limit{5, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Little-endian set-up, protocol 11.0, no authorisation; the first byte of the answer is 1
        // when the server accepts.
        const char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        char answer = 0;
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
                  ::send(sock, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup) &&
                  ::recv(sock, &answer, 1, 0) == 1 && answer == 1 &&
                  ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0;
        ::close(sock);
        return ok ? peer.pid : -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantrel::testing
