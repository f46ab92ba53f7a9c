// GET /health: the bridge's open self-description. Its compact body carries the marker
// "app":"Vantrel" that a second copy's port probe looks for. The body is written straight as
// bytes (the keys in ascending order, as every JSON reply of the bridge has them): it is the
// bridge's most frequent request, and the only variable parts are the sidecar's.
#include "bridge/routes.h"
#include "http/loopback_probe.h"
#include "local/lifecycle.h"
#include "local/sidecar_supervision.h"
#include "program/backend_contract.h"
#include "text/json_text.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

constexpr std::string_view HEAD =
    "{\"app\":\"Vantrel\",\"bridge\":\"p1\",\"capabilities\":[\"fs.read\",\"fs.write\",\"fs.move\","
    "\"fs.read-b64\",\"fs.write-b64\",\"fs.list\",\"fs.reveal\",\"fs.pick\",\"grants\",\"git\","
    "\"agent.launch\",\"sidecar.log\"],\"sidecar\":{\"log\":";
constexpr std::string_view TAIL = "\"status\":\"ok\",\"version\":\"" VANTREL_VERSION "\"}";

// The sidecar part of the record without its supervision details (gaveUp, lastExit, reason).
Reply health_reply(const SidecarStatus& sidecar) {
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    std::string& body = reply.body;
    body.reserve(HEAD.size() + TAIL.size() + sidecar.log.size() + 96);
    body = HEAD;
    if (is_valid_utf8(sidecar.log)) append_json_string(body, sidecar.log);
    else body += nlohmann::json(sidecar.log).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body += ",\"pid\":";
    body += sidecar.pid ? std::to_string(*sidecar.pid) : "null";
    body += ",\"port\":" + std::to_string(SIDECAR_PORT) + ",\"restarts\":" + std::to_string(sidecar.restarts);
    body += ",\"status\":\"";
    body += sidecar.status;
    body += "\",\"supervised\":";
    body += sidecar.supervised ? "true" : "false";
    body += "},";
    body += TAIL;
    return reply;
}

}  // namespace

boost::asio::awaitable<Reply> health_route_async() {
    const bool open = co_await shared_loopback_port_accepts(SIDECAR_PORT, SIDECAR_PORT_PROBE);
    co_return health_reply(sidecar_status(open, local_tier_busy()));
}

}  // namespace vantrel
