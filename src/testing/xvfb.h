// A private X server (Xvfb) for tests that need a display: started on a free display number,
// named in DISPLAY while alive, stopped at the end. Tests only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace vantrel::testing {

class Xvfb {
public:
    // Absent when Xvfb is not installed or does not start.
    static std::optional<Xvfb> start() {
        int fds[2];
        if (::pipe(fds) != 0) return std::nullopt;
        std::string fd_text = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-screen", "0",
                              "1280x800x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 0, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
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
        if (pid_ < 0) return;
        ::unsetenv("DISPLAY");
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    const std::string& display() const { return display_; }

private:
    Xvfb() = default;
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace vantrel::testing
