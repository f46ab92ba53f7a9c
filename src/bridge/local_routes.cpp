// The local tier's routes: GET /v1/sidecar/log (no token), GET /v1/local/status, POST
// /v1/local/restart, GET /v1/local/incidents/:id and POST /v1/local/incidents/:id/sent. The
// status and the restart run as jobs (program/job.h), so that a fault in them is answered rather than
// ending the program; the work itself is the local tier's and the incident reports'. Reads of the
// sidecar log share a small cap (BridgeState::sidecar_log_reads); one over it waits a few seconds
// for a place, and only then is answered 503.
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "incident/incident_report.h"
#include "local/lifecycle.h"
#include "local/local_status.h"
#include "local/log_tail.h"
#include "log/bridge_log.h"
#include "program/job.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

// A read of the sidecar log's place, from the read to the end of its reply's writing.
struct SidecarLogRead {
    std::shared_ptr<BridgeState> state;  // owns the limit
    InFlightLimit::Slot slot;
};

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<void>, Reply>> sidecar_log_place(std::shared_ptr<BridgeState> state) {
    auto slot = co_await state->sidecar_log_reads.enter_within(SIDECAR_LOG_PATIENCE);
    if (!slot) co_return std::unexpected(text_reply(503, std::string(SIDECAR_LOG_BUSY)));
    co_return std::make_shared<SidecarLogRead>(SidecarLogRead{std::move(state), std::move(*slot)});
}

Reply sidecar_log_route(TailQuery query) {
    // The log where the sidecar's lines go, read with the checks with which they are written: no
    // token guards this route, so it must never hand out another file through the log's name.
    auto log = open_log_for_reading(LogName::Sidecar);
    const auto& path = log.path;
    // The lines that may hold a secret stay out of the reply, and what one read holds is bounded
    // (read_log_window).
    auto window = log.file ? read_log_window(*log.file, log_window_size(query.tail))
                           : std::unexpected(file_error_text(log.file.error()));
    if (!window) return json_reply(200, {{"ok", false}, {"error", window.error()}, {"path", path_text(path)}});
    const auto returned = window->lines.size();
    return json_reply(200, {{"ok", true},
                            {"path", path_text(path)},
                            {"lines", std::move(window->lines)},
                            {"returned", returned},
                            {"total_lines", window->total_lines}});
}

Reply local_status_route(StateRef state, const Headers& headers) {
    if (auto caller = gate(*state, headers); !caller) return std::move(caller.error());
    auto status = run_job([] { return build_local_status(local_tier_busy()); });
    if (!status) return json_reply(500, {{"error", status.error()}});
    return json_reply(200, *status);
}

Reply local_restart_route(StateRef state, const Headers& headers, RestartReq body) {
    if (auto caller = gate(*state, headers); !caller) return std::move(caller.error());
    bridge_log("bridge: POST /v1/local/restart target=" + plain_or_quoted(body.target));
    // Whatever happened, the request itself was served: `ok` tells whether the restart worked.
    auto reply = run_job([&] { return restart_job(body.target); });
    if (!reply) return json_reply(200, {{"ok", false}, {"error", reply.error()}});
    return json_reply(200, *reply);
}

Reply incident_read_route(StateRef state, const Headers& headers, std::string id) {
    if (auto caller = gate(*state, headers); !caller) return std::move(caller.error());
    auto report = read_incident(id);
    if (!report) return json_reply(404, {{"ok", false}, {"error", report.error()}});
    return json_reply(200, *report);
}

Reply incident_sent_route(StateRef state, const Headers& headers, std::string id, IncidentSent body) {
    if (auto caller = gate(*state, headers); !caller) return std::move(caller.error());
    auto report = mark_incident_sent(id, body.remoteId);
    if (!report) return json_reply(400, {{"ok", false}, {"error", report.error()}});
    return json_reply(200, {{"ok", true}, {"incident", std::move(*report)}});
}

}  // namespace vantrel
