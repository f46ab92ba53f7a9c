// Windows only, for the *-win32.cpp files: a handle owned by one object, closed when the object
// ends. INVALID_HANDLE_VALUE, which some functions return for none, counts as none. Move-only;
// one thread at a time.
#pragma once

#include <windows.h>

#include <utility>

namespace vantrel {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    bool valid() const { return h_ != nullptr; }
    explicit operator bool() const { return valid(); }
    HANDLE get() const { return h_; }

    // Closes the handle now.
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

    // Hands the handle over to the caller, who closes it.
    HANDLE release() { return std::exchange(h_, nullptr); }

private:
    HANDLE h_ = nullptr;
};

}  // namespace vantrel
