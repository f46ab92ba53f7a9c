// GET /health: the bridge's open self-description. Its compact body carries the marker
// "app":"Vantrel" that a second copy's port probe looks for.
#include "bridge/routes.h"
#include "local/sidecar_status.h"

namespace vantrel {

Reply health_route() {
    auto sidecar = sidecar_status_record();
    if (sidecar.is_object()) {
        sidecar.erase("gaveUp");
        sidecar.erase("lastExit");
        sidecar.erase("reason");
    }
    nlohmann::json body = {
        {"status", "ok"},
        {"app", "Vantrel"},
        {"bridge", "p1"},
        {"version", VANTREL_VERSION},
        {"sidecar", std::move(sidecar)},
        {"capabilities",
         {"fs.read", "fs.write", "fs.move", "fs.read-b64", "fs.write-b64", "fs.list", "fs.reveal", "fs.pick", "grants",
          "git", "agent.launch", "sidecar.log"}},
    };
    return json_reply(200, body);
}

}  // namespace vantrel
