// Routes whose work is not built yet: they decode their inputs and pass the bearer gate like
// the finished ones, then answer 501.
#include "bridge/route_gate.h"
#include "bridge/routes.h"

namespace vantrel {

namespace {
Reply not_implemented() { return text_reply(501, "not implemented yet"); }

Reply gated(StateRef state, const Headers& headers) {
    auto caller = gate(*state, headers);
    if (!caller) return std::move(caller.error());
    return not_implemented();
}
}  // namespace

Reply sidecar_log_route(TailQuery) { return not_implemented(); }
Reply local_status_route(StateRef state, const Headers& headers) { return gated(state, headers); }
Reply local_restart_route(StateRef state, const Headers& headers, RestartReq) { return gated(state, headers); }
Reply incident_read_route(StateRef state, const Headers& headers, std::string) { return gated(state, headers); }
Reply incident_sent_route(StateRef state, const Headers& headers, std::string, IncidentSent) {
    return gated(state, headers);
}

}  // namespace vantrel
