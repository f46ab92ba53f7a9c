// An environment variable set (or unset) for the life of the object, then put back as it was.
// Tests only; the environment is process-wide, so tests that use it do not run in parallel
// threads of one process.
#pragma once

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <optional>
#include <string>

namespace vantrel::testing {

class ScopedEnv {
public:
    // Sets the variable to `value`, or unsets it when there is none.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
#ifdef _WIN32
        // The process's own block, which the program reads, rather than the C runtime's copy.
        if (DWORD n = GetEnvironmentVariableA(name_.c_str(), nullptr, 0); n > 0) {
            std::string old(n, '\0');
            old.resize(GetEnvironmentVariableA(name_.c_str(), old.data(), n));
            old_ = old;
        } else if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old_ = std::string();
        }
#else
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
#endif
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A new value while the object lives; the old one still comes back at the end.
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        auto wide = [](const std::string& s) {
            std::wstring w(s.size(), L'\0');
            w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size())));
            return w;
        };
        SetEnvironmentVariableW(wide(name_).c_str(), value ? wide(*value).c_str() : nullptr);
#else
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
#endif
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace vantrel::testing
