// Helpers for unit tests that touch files: reading a whole file, a path private to the running
// test, a temporary folder removed with its content afterwards, and a bridge log redirected to
// a private file for the test's lifetime. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scoped_env.h"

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
    name += '-';
    name += std::to_string(::getpid());
    name += '-';
    name += info ? info->name() : "none";
    name += suffix;
    for (char& c : name)
        if (c == '/') c = '_';  // parameterised tests name themselves "Name/0"
    return std::filesystem::temp_directory_path() / name;
}

// A fresh folder of the temporary folder, made for the running test and removed with all it
// holds when the object ends.
class TempFolder {
public:
    explicit TempFolder(std::string_view prefix = "qv-test") {
#ifdef _WIN32
        for (int attempt = 0;; ++attempt) {
            std::string suffix = "-";
            suffix += std::to_string(::GetTickCount64() + attempt);
            path_ = per_test_path(prefix, suffix);
            if (std::filesystem::create_directory(path_)) break;
            if (attempt > 100) throw std::runtime_error("cannot make a temporary folder");
        }
#else
        std::string pattern = per_test_path(prefix, "-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = pattern;
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points QV_BRIDGE_LOG at a fresh per-test file while alive.
class BridgeLogCapture {
public:
    explicit BridgeLogCapture(std::string_view prefix)
        : path_(per_test_path(prefix, ".log")), env_("QV_BRIDGE_LOG", fresh(path_)) {}
    ~BridgeLogCapture() { std::filesystem::remove(path_); }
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

    // The messages that start with `prefix`, in order.
    std::vector<std::string> messages_starting_with(std::string_view prefix) const {
        std::vector<std::string> lines;
        for (auto& line : messages())
            if (line.starts_with(prefix)) lines.push_back(std::move(line));
        return lines;
    }

private:
    static std::string fresh(const std::filesystem::path& path) {
        std::filesystem::remove(path);
        return path.string();
    }

    std::filesystem::path path_;
    ScopedEnv env_;
};

}  // namespace vantrel::testing
