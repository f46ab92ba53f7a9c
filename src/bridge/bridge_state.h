// The bridge's shared state and the process-wide set-once cell that publishes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "auth/token.h"
#include "bridge/file_reply_body.h"
#include "bridge/in_flight_limit.h"
#include "grants/grant_store.h"
#include "grants/mirror_ledger.h"
#include "http/reply_budget.h"
#include "platform/file_publish.h"
#include "program/parallel_parts.h"

namespace vantrel {

inline constexpr unsigned SIDECAR_LOG_READS_AT_ONCE = 4;

struct BridgeState {
    explicit BridgeState(std::uint64_t reply_budget_bytes = DEFAULT_REPLY_BUDGET) : reply_budget(reply_budget_bytes) {}

    std::optional<KeyList> keys;  // absent when no key at all was loaded; read-only once serving
    GrantStore grants;
    // Reads of the sidecar log (a route without a token) under way, each until its reply is
    // written; one holds about a megabyte at most, however large the log. Further reads wait.
    InFlightLimit sidecar_log_reads{SIDECAR_LOG_READS_AT_ONCE};
    MirrorLedgerStore mirror_ledger;  // its lock serialises the mirrored writes and the moves
    // What the replies of file reads under way hold (their buffers, files read whole), each
    // until its reply is written or dropped.
    ReplyBudget reply_budget;
    // The threads that the first readings of larger files run beside their own, for every read.
    PartThreads file_reading_threads{FILE_READING_THREADS};
    // Every write into a granted folder (the routes' and the window's write_file), for the exit
    // step to finish before the process ends.
    WritesInFlight file_writes;
};

// Sets the cell once; a later call leaves the first value. Returns whether this call set it.
bool publish_bridge_state(std::shared_ptr<BridgeState> state);

// The published state, or null when the bridge has not started. Never blocks.
std::shared_ptr<BridgeState> published_bridge_state();

}  // namespace vantrel
