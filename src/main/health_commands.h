// The four health and status commands behind the window's lights: bridge_health (the hosted
// service, the hosted key set, the local store and the local tier in one object), mcp_status,
// local_status and restart_local. Each is answered from a task on the shell's runtime and
// never with an error: every failure is described inside the reply. The bodies here block and
// are called on the runtime's threads, never the UI thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "main/local_tier.h"
#include "shell/shell.h"

namespace vantrel {

inline constexpr std::chrono::seconds HEALTH_PROBE_TIMEOUT{6};
inline constexpr std::chrono::seconds MCP_STATUS_TIMEOUT{70};
inline constexpr std::string_view HEALTH_PROBE_FILE = ".bridge-health-probe";

struct HealthReading {
    std::string status;   // "ok", "restarting" or "down"
    std::string message;  // empty exactly when "ok"
};

// One GET with a 6-second limit; the status code decides (2xx ok; 502-504 restarting).
HealthReading probe_backend_health(const std::string& url);

struct LocalStoreOutcome {
    bool passed = false;
    std::string message;  // empty when passed
};

// Writes, reads back and removes the probe file in the data folder. One check at a time in the
// process: overlapping calls wait, so none removes the file under another.
LocalStoreOutcome bridge_health_probe(const std::expected<std::filesystem::path, std::string>& data_dir);

// The URLs bridge_health probes: QV_BACKEND_HEALTH_URL and BRIDGE_JWKS_URL when set (even when
// empty), else the hosted ones.
struct HealthTargets {
    std::string health_url;
    std::string jwks_url;
};
HealthTargets health_targets_from_environment();

// The BridgeHealth object; `local` is the LocalStatus or {"error": ...}. `bridgeMsg` carries
// port_problem: why the hosted app cannot reach this computer, empty when the bridge serves.
// `verifying_keys` is the number of keys the bridge loaded at its start, which it verifies
// tokens with for its whole run: when the key set cannot be fetched now while there are some,
// `vantrel` is "kept" and its message says both, for the bridge goes on accepting tokens.
nlohmann::json bridge_health(const HealthTargets& targets,
                             const std::expected<std::filesystem::path, std::string>& data_dir,
                             const std::function<nlohmann::json()>& local_status, const std::string& port_problem,
                             std::size_t verifying_keys);

// The local status from the tier, or {"error": ...}.
nlohmann::json local_status_reply(const LocalTier& tier);
nlohmann::json mcp_status_reply(const LocalTier& tier, bool probe);
nlohmann::json restart_local_reply(const LocalTier& tier, const std::string& target);

}  // namespace vantrel
