// POSIX only, for the *-posix.cpp files: a file descriptor owned by one object, closed when the
// object ends. Move-only; one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace vantrel {

struct Fd {
    int fd = -1;  // -1: none

    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd; }

    // Closes the descriptor now.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace vantrel
