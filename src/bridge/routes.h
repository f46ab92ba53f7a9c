// The handlers of the bridge's seventeen routes. The router decodes each route's inputs
// (query or JSON body) before calling its handler, so a handler gets complete records. Handlers
// are synchronous and may block (file system, child processes, dialogs): the server runs them on
// its blocking pool. /health's alone is a coroutine on the server's event loop. Each returns a
// complete reply.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge_state.h"
#include "git/git_ops.h"
#include "http/http_types.h"
#include "json/records.h"

namespace vantrel {

using StateRef = const std::shared_ptr<BridgeState>&;

// GET /health, its sidecar port check made on the calling event loop without blocking it.
boost::asio::awaitable<Reply> health_route_async();
Reply create_grant_route(StateRef state, const Headers& headers, CreateGrant body);
Reply list_route(StateRef state, const Headers& headers, FsQuery query);
Reply read_route(StateRef state, const Headers& headers, FsQuery query);
Reply write_route(StateRef state, const Headers& headers, FsWrite body);
Reply move_route(StateRef state, const Headers& headers, FsMove body);
Reply read_b64_route(StateRef state, const Headers& headers, FsQuery query);
Reply write_b64_route(StateRef state, const Headers& headers, FsWriteB64 body);
Reply reveal_route(StateRef state, const Headers& headers, RevealBody body);
Reply pick_route(StateRef state, const Headers& headers);
Reply launch_route(StateRef state, const Headers& headers, LaunchBody body);
// A read of the sidecar log first takes one of SIDECAR_LOG_READS_AT_ONCE places, which it holds
// until its reply is written (a client that reads its reply slowly keeps its place, so the memory
// of these replies stays bounded), waiting up to SIDECAR_LOG_PATIENCE for one; when none came, 503
// with SIDECAR_LOG_BUSY (the reply without its cross-origin headers).
inline constexpr std::chrono::seconds SIDECAR_LOG_PATIENCE{5};
inline constexpr std::string_view SIDECAR_LOG_BUSY =
    "the sidecar log is being read by too many requests at once; try again";
boost::asio::awaitable<std::expected<std::shared_ptr<void>, Reply>> sidecar_log_place(std::shared_ptr<BridgeState> state);
Reply sidecar_log_route(TailQuery query);
Reply local_status_route(StateRef state, const Headers& headers);
Reply local_restart_route(StateRef state, const Headers& headers, RestartReq body);
Reply incident_read_route(StateRef state, const Headers& headers, std::string id);
Reply incident_sent_route(StateRef state, const Headers& headers, std::string id, IncidentSent body);
Reply git_route(StateRef state, const Headers& headers, GitReq body);
// One commit of a git log reply: {"author", "date", "message", "parents", "refs": [], "sha",
// "short", "subject"}.
nlohmann::json commit_json(const CommitRecord& commit);

}  // namespace vantrel
