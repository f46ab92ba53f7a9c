// Tests only: the database supervision's seams with test-chosen folders and the fake clock
// (testing/fake_clock.h): backoff delays, the stop's grace period and the run time of each child
// are recorded and added to the clock instead of being waited for. Process starts, waits and
// kills stay real (the programs are scripts that the test writes), and so does the search for a
// server's processes. A started server answers at once unless the test scripts the probe. Safe
// to use from the watch thread and the test thread at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pg/db_supervision.h"
#include "testing/fake_clock.h"

namespace vantrel::testing {

class FakeDbEnv : public DbEnv {
public:
    std::optional<std::filesystem::path> bin;
    std::optional<std::filesystem::path> data;
    // A fixed answer in place of the process table.
    std::optional<bool> alive;
    // In place of the probe of a started server: nothing when it answers, else why not.
    std::function<std::optional<std::string>(std::uint16_t)> probe;
    FakeClockAndThreads fake_clock;

    std::optional<std::filesystem::path> pg_bin_dir() override { return bin; }
    std::optional<std::filesystem::path> data_dir() override { return data; }
    ClockAndThreads& clock() override { return fake_clock; }

    std::optional<std::string> probe_server(std::uint16_t port, const std::filesystem::path&) override {
        return probe ? probe(port) : std::nullopt;
    }

    bool pid_alive(std::uint32_t pid) override { return alive ? *alive : DbEnv::pid_alive(pid); }

    void kill_tree(std::uint32_t pid) override {
        {
            std::lock_guard lock(mutex_);
            killed_.push_back(pid);
        }
        DbEnv::kill_tree(pid);
    }

    std::vector<std::uint32_t> killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> killed_;
};

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

}  // namespace vantrel::testing
