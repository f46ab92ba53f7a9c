/*
 * Takes the single-instance lock in the per-user data folder, telling a lock held elsewhere
 * (retried, then busy) from any other failure (undecided at once). On success the file records the
 * holder's process id and its start time in Unix seconds.
 */
#include "program/instance_lock.h"

#include <chrono>

#include "log/bridge_log.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/process_info.h"
#include "program/app_data_dir.h"
#include "text/path_text.h"

namespace vantrel {

LockClaim take_instance_lock(ClockAndThreads& clock) {
    auto dir = app_data_dir();
    if (!dir) return LockUndecided{"no per-user app-data directory"};

    if (auto made = system_file_system().create_folders(*dir); !made)
        return LockUndecided{"cannot create " + dir->string() + ": " + os_error_text(made.error())};

    auto lock_path = *dir / "qv_instance.lock";
    // With 3 retries the lock is tried four times: busy tries leave 2, 1 and 0, each logged and
    // followed by a pause, and the fourth busy try returns LockBusy after three pauses.
    int retries_left = INSTANCE_LOCK_RETRIES;
    for (;;) {
        auto opened = open_exclusive_lock(lock_path);
        if (opened) {
            opened->replace_content("pid=" + std::to_string(current_process_id()) +
                                    " started=" + std::to_string(unix_seconds_now()) + "\n");
            return LockHeld{std::move(*opened)};
        }
        auto error = os_error_text(opened.error().code);
        // Only a busy lock is retried; any other open failure is returned at once.
        if (!opened.error().busy) return LockUndecided{"cannot open " + path_bytes(lock_path) + ": " + error};
        if (retries_left == 0) {
            return LockBusy{"another Vantrel instance holds " + path_bytes(lock_path) + " (" + error + ")"};
        }
        --retries_left;
        // The program's lock, not the database's: the line has no area of its own, like the
        // other lines of the start-up.
        bridge_log("instance lock busy (" + error + ") — retrying, " + std::to_string(retries_left) + " left");
        clock.sleep_for(INSTANCE_LOCK_RETRY_PAUSE);
    }
}

}  // namespace vantrel
