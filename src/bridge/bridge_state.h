// The bridge's shared state and the process-wide set-once cell that publishes it.
#pragma once

#include <memory>
#include <optional>

#include "auth/token.h"
#include "bridge/in_flight_limit.h"
#include "grants/grant_store.h"
#include "grants/mirror_ledger.h"
#include "platform/file_publish.h"

namespace vantrel {

inline constexpr unsigned SIDECAR_LOG_READS_AT_ONCE = 4;

struct BridgeState {
    std::optional<KeyList> keys;  // absent when no key at all was loaded; read-only once serving
    GrantStore grants;
    // Reads of the sidecar log (a route without a token) under way, each until its reply is
    // written; one holds about a megabyte at most, however large the log.
    InFlightLimit sidecar_log_reads{SIDECAR_LOG_READS_AT_ONCE};
    MirrorLedgerStore mirror_ledger;  // its lock serialises the mirrored writes and the moves
    // Every write into a granted folder (the routes' and the window's write_file), for the exit
    // step to finish before the process ends.
    WritesInFlight file_writes;
};

// Sets the cell once; a later call leaves the first value. Returns whether this call set it.
bool publish_bridge_state(std::shared_ptr<BridgeState> state);

// The published state, or null when the bridge has not started. Never blocks.
std::shared_ptr<BridgeState> published_bridge_state();

}  // namespace vantrel
