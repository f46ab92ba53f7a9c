// Helpers for unit tests that touch files: reading a whole file, a path private to the running
// test, and a bridge log redirected to such a path for the test's lifetime. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path in the temporary folder named after the process and the running test, so that tests
// running side by side never share it.
inline std::filesystem::path per_test_path(std::string_view prefix, std::string_view suffix = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name(prefix);
    name += "-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "none");
    name += suffix;
    return std::filesystem::temp_directory_path() / name;
}

// Sets an environment variable while alive and puts back what stood there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Points QV_BRIDGE_LOG at a fresh per-test file while alive.
class BridgeLogCapture {
public:
    explicit BridgeLogCapture(std::string_view prefix) : path_(per_test_path(prefix, ".log")) {
        std::filesystem::remove(path_);
        ::setenv("QV_BRIDGE_LOG", path_.c_str(), 1);
    }
    ~BridgeLogCapture() {
        ::unsetenv("QV_BRIDGE_LOG");
        std::filesystem::remove(path_);
    }
    BridgeLogCapture(const BridgeLogCapture&) = delete;
    BridgeLogCapture& operator=(const BridgeLogCapture&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string text() const { return read_file(path_); }

    // The log's messages, without their time stamps.
    std::vector<std::string> messages() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }

private:
    std::filesystem::path path_;
};

}  // namespace vantrel::testing
