// The single-instance lock: an exclusive lock on qv_instance.lock in the per-user data folder,
// taken once by main on the main thread and held until the process ends.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "platform/file_lock.h"
#include "program/clock_and_threads.h"

namespace vantrel {

struct LockHeld {
    LockedFile file;  // keep it alive for the life of the process
};
struct LockBusy {
    std::string detail;  // another copy holds the lock
};
struct LockUndecided {
    std::string detail;  // the lock could be neither taken nor tested
};
using LockClaim = std::variant<LockHeld, LockBusy, LockUndecided>;

inline constexpr int INSTANCE_LOCK_RETRIES = 3;
inline constexpr std::chrono::milliseconds INSTANCE_LOCK_RETRY_PAUSE{200};

// Creates the data folder when missing, then takes the lock; a held lock is retried three
// times, 200 ms apart by `clock` (each retry logged).
LockClaim take_instance_lock(ClockAndThreads& clock);

}  // namespace vantrel
