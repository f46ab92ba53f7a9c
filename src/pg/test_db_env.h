// Tests only: the database supervision's seams with test-chosen folders and a clock that runs
// ahead of the real one: backoff delays, the stop's grace period and the run time of each child
// are recorded and added to the clock instead of being waited for. Process starts, waits and
// kills stay real (the programs are scripts that the test writes), and so does the search for a
// server's processes. A started server answers at once unless the test scripts the probe. Safe
// to use from the watch thread and the test thread at once.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/db_supervision.h"

namespace vantrel::testing {

class FakeDbEnv : public DbEnv {
public:
    using Clock = std::chrono::steady_clock;

    std::optional<std::filesystem::path> bin;
    std::optional<std::filesystem::path> data;
    // Whether the grace period of a stop passes at once (as if the watch had not ended in time).
    bool grace_passes = false;
    // Whether short polling sleeps (the stop's confirmation) are real or only move the clock.
    bool real_sleeps = true;
    // A fixed answer in place of the process table.
    std::optional<bool> alive;
    // Called at each backoff with its 1-based number; may block (on the watch) or stop it.
    std::function<void(int, DbWatch&)> on_backoff;
    // In place of the probe of a started server: nothing when it answers, else why not.
    std::function<std::optional<std::string>(std::uint16_t)> probe;

    std::optional<std::filesystem::path> pg_bin_dir() override { return bin; }
    std::optional<std::filesystem::path> data_dir() override { return data; }
    Clock::time_point now() override { return Clock::now() + ahead(); }

    void sleep_for(std::chrono::milliseconds delay) override {
        if (real_sleeps) std::this_thread::sleep_for(delay);
        else advance(delay);
    }

    void backoff(std::chrono::milliseconds delay, DbWatch& watch) override {
        int number;
        {
            std::lock_guard lock(mutex_);
            backoffs_.push_back(delay);
            number = static_cast<int>(backoffs_.size());
        }
        if (on_backoff) on_backoff(number, watch);
        advance(delay);
    }

    bool wait_watch_ended(DbWatch& watch, std::chrono::milliseconds limit) override {
        {
            std::lock_guard lock(mutex_);
            graces_.push_back(limit);
        }
        if (!grace_passes) return watch.wait_ended(limit);
        advance(limit);
        return false;
    }

    ProcessExit wait_child(ChildProcess& child) override {
        auto exit = child.wait();
        std::chrono::seconds ran{0};
        {
            std::lock_guard lock(mutex_);
            if (!run_lengths_.empty()) {
                ran = run_lengths_.front();
                run_lengths_.pop_front();
            }
        }
        advance(ran);
        return exit;
    }

    // Real (and ended early by a stop) while short sleeps are real; else only the clock moves.
    void pause(std::chrono::milliseconds delay, DbWatch& watch) override {
        if (real_sleeps) watch.sleep_unless_stopped(delay);
        else advance(delay);
    }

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

    // How long each coming child is taken to have run (0 s once the list is used up).
    void script_run_lengths(std::vector<std::chrono::seconds> lengths) {
        std::lock_guard lock(mutex_);
        run_lengths_.assign(lengths.begin(), lengths.end());
    }

    std::vector<std::chrono::milliseconds> backoffs() const {
        std::lock_guard lock(mutex_);
        return backoffs_;
    }
    std::vector<std::chrono::milliseconds> graces() const {
        std::lock_guard lock(mutex_);
        return graces_;
    }
    std::vector<std::uint32_t> killed() const {
        std::lock_guard lock(mutex_);
        return killed_;
    }

private:
    Clock::duration ahead() const {
        std::lock_guard lock(mutex_);
        return ahead_;
    }
    void advance(Clock::duration by) {
        std::lock_guard lock(mutex_);
        ahead_ += by;
    }

    mutable std::mutex mutex_;
    Clock::duration ahead_{};
    std::vector<std::chrono::milliseconds> backoffs_;
    std::vector<std::chrono::milliseconds> graces_;
    std::vector<std::uint32_t> killed_;
    std::deque<std::chrono::seconds> run_lengths_;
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
