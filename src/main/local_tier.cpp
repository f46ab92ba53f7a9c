/*
 * Builds the fallback LocalTier. The status, HTTP, restart, incident and database-stop operations
 * refuse with LOCAL_TIER_UNAVAILABLE, and install_event_handlers does nothing. start_bring_up,
 * wait_for_give_up_answer, settle_for_exit and stop_sidecar stay empty, so callers test them
 * before use.
 */
#include "main/local_tier.h"

namespace vantrel {

LocalTier unavailable_local_tier() {
    // One lambda, copied into each expected-returning operation, so they all build the same error
    // text.
    auto missing = [] { return std::unexpected(std::string(LOCAL_TIER_UNAVAILABLE)); };
    LocalTier tier;
    tier.build_local_status = [missing]() -> std::expected<nlohmann::json, std::string> { return missing(); };
    tier.http_get_json = [missing](std::uint16_t, const std::string&,
                                   std::chrono::milliseconds) -> std::expected<nlohmann::json, std::string> {
        return missing();
    };
    // restart_job replies with an object, not an error, keeping the {"ok": false, "error": ...}
    // form its callers read.
    tier.restart_job = [](const std::string&) {
        return nlohmann::json{{"ok", false}, {"error", LOCAL_TIER_UNAVAILABLE}};
    };
    tier.read_incident = [missing](const std::string&) -> std::expected<nlohmann::json, std::string> { return missing(); };
    tier.mark_incident_sent = [missing](const std::string&,
                                        const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
        return missing();
    };
    tier.install_event_handlers = [] {};
    // stop_on_exit calls stop_database without checking it, so it must be filled here.
    tier.stop_database = [missing]() -> std::expected<std::string, std::string> { return missing(); };
    return tier;
}

}  // namespace vantrel
