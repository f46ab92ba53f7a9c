#include "local/lifecycle.h"

#include "local/sidecar_supervision.h"
#include "log/bridge_log.h"
#include "pg/cluster.h"
#include "platform/thread.h"

namespace vantrel {

std::mutex& lifecycle_lock() {
    static std::mutex lock;
    return lock;
}

std::atomic<LocalTierState>& local_tier_state() {
    static std::atomic<LocalTierState> state{LocalTierState::NotStarted};
    return state;
}

void bring_up_thread() {
    std::lock_guard lock(lifecycle_lock());
    local_tier_state().exchange(LocalTierState::InProgress);
    auto url = start_database();
    local_tier_state().exchange(url ? LocalTierState::Up : LocalTierState::DbUnavailable);
    // Without a database the sidecar still starts: it serves its health and says why it has none.
    // A launch that fails has logged why; the status reports the sidecar as down.
    (void)launch_sidecar(std::move(url));
}

void start_local_tier_bringup() {
    auto started = start_named_thread("qv-local-tier-bringup", bring_up_thread);
    if (started) return;
    local_tier_state().exchange(LocalTierState::DbUnavailable);
    bridge_log("local tier: could not start the bringup thread (" + started.error() +
               ") — the local database and backend will not start this session");
}

}  // namespace vantrel
