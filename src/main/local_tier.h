// What the window's commands and the setup and exit steps use of the local tier (the database
// cluster, the sidecar, their status, restarts and incident reports), as replaceable
// operations: start-up fills them with the real local tier (src/local, src/pg, src/incident),
// tests with their own. An operation left unfilled answers LOCAL_TIER_UNAVAILABLE, so the
// commands keep their argument rules and reply forms.
// The operations may block and are called from the runtime's threads, never the UI thread
// (read_incident and mark_incident_sent excepted: quick file work).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel {

inline constexpr std::string_view LOCAL_TIER_UNAVAILABLE = "local tier not available";

struct LocalTier {
    // The LocalStatus object, or why it could not be built.
    std::function<std::expected<nlohmann::json, std::string>()> build_local_status;
    // GET 127.0.0.1:{port}{path}, status 200 and a JSON body only.
    std::function<std::expected<nlohmann::json, std::string>(std::uint16_t port, const std::string& path,
                                                             std::chrono::milliseconds timeout)>
        http_get_json;
    // {"ok": true, "status": ...} or {"ok": false, "error": ...}; holds the lifecycle lock.
    std::function<nlohmann::json(const std::string& target)> restart_job;
    std::function<std::expected<nlohmann::json, std::string>(const std::string& id)> read_incident;
    std::function<std::expected<nlohmann::json, std::string>(const std::string& id, const nlohmann::json& remote_id)>
        mark_incident_sent;
    // The setup step's part: event handlers first, then the start of the thread
    // qv-local-tier-bringup (which logs and records its own failure to start); empty: none.
    std::function<void()> install_event_handlers;
    std::function<void()> start_bring_up;
    // The exit step's first part: waits, briefly, while a give-up question waits for its answer
    // (closing the window answers it), so that its flow takes the answer before the process
    // ends; empty: none.
    std::function<void()> wait_for_give_up_answer;
    // The exit step's part: first the settling (after it no bring-up or restart starts a child;
    // it tells one in progress to stop and waits a few seconds at most for it; empty: none),
    // then the stops, each telling what was done or why it failed. No sidecar step while it is
    // empty.
    std::function<void()> settle_for_exit;
    std::function<std::expected<std::string, std::string>()> stop_sidecar;
    std::function<std::expected<std::string, std::string>()> stop_database;
};

// Every operation answers LOCAL_TIER_UNAVAILABLE (or is empty where there is no answer).
LocalTier unavailable_local_tier();

}  // namespace vantrel
