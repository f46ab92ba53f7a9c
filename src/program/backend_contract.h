// What the program gives its local backend (`vantrel-backend`, the sidecar) and asks of it: the
// loopback port the backend listens on, the environment it is started with and the paths of the
// requests made to it. Both programs take these from here, so that the side that starts and asks
// and the side that is started and answers cannot come to spell them differently. The sidecar
// log's variable, QV_SIDECAR_LOG, is the logs' own (SIDECAR_LOG_VARIABLE in log/log_files.h):
// both programs find the log through that file. Constants only.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel {

// The backend listens on 127.0.0.1 at this port (the program always gives it this one).
inline constexpr std::uint16_t SIDECAR_PORT = 8752;

// The environment the program adds to its own when it starts the backend.
// "1": started by this program, so the backend ends when the program is gone.
inline constexpr const char* LOCAL_TIER_VARIABLE = "QV_LOCAL_TIER";
// "exe" and "0": how the backend is run (a desktop program's, without sign-in); the backend
// built here reads neither.
inline constexpr const char* SURFACE_VARIABLE = "QV_SURFACE";
inline constexpr const char* AUTH_REQUIRED_VARIABLE = "AUTH_REQUIRED";
// The port, in decimal.
inline constexpr const char* BACKEND_PORT_VARIABLE = "QV_BACKEND_PORT";
// The local database's address, with its password; absent when the database did not come up.
inline constexpr const char* DATABASE_URL_VARIABLE = "QV_LOCAL_DATABASE_URL";

// GET: the backend's health, a JSON object (its database's kind, whether it was given an
// address, whether it reaches it, its version).
inline constexpr std::string_view SIDECAR_HEALTH_PATH = "/api/health";
// GET: what the user's AI tools hold, handed to the window's page as it is; with
// MCP_STATUS_PROBE_QUERY, checked with the hosted service first.
inline constexpr std::string_view MCP_STATUS_PATH = "/api/local/mcp-status";
inline constexpr std::string_view MCP_STATUS_PROBE_QUERY = "?probe=1";
// POST: the bridge's hand-off of an agent run for the backend to supervise.
inline constexpr std::string_view SUPERVISE_PATH = "/api/bridge/agents/supervise";

}  // namespace vantrel
