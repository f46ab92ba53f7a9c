// An environment variable set (or unset) for the life of the object, then put back as it was.
// Tests only; the environment is process-wide, so tests that use it do not run in parallel
// threads of one process.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vantrel::testing {

class ScopedEnv {
public:
    // Sets the variable to `value`, or unsets it when there is none.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A new value while the object lives; the old one still comes back at the end.
    void set(const std::optional<std::string>& value) {
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vantrel::testing
