// The local tier's lifecycle: the lock that serialises its bring-up (and, later, restarts of
// local services), the state byte that the status reads, and the bring-up thread that the
// window's setup step starts. The bring-up starts the database, then the sidecar. Any thread may read the state; only holders of the lock write it, except the setup
// step when the thread cannot be started.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vantrel {

enum class LocalTierState : std::uint8_t {
    NotStarted = 0,
    InProgress = 1,     // a bring-up or a restart runs
    Up = 2,             // it ended with the database up
    DbUnavailable = 3,  // it ended without the database, or the bring-up thread could not start
};

std::mutex& lifecycle_lock();
std::atomic<LocalTierState>& local_tier_state();

// Body of the thread qv-local-tier-bringup: under the lifecycle lock, the state goes to
// InProgress, the database is started, the state becomes Up or DbUnavailable, and the sidecar is
// launched with the database's address (or without one).
void bring_up_thread();

// Starts qv-local-tier-bringup, detached. When it cannot start, the state becomes DbUnavailable
// and the reason is logged.
void start_local_tier_bringup();

}  // namespace vantrel
