#include "local/sidecar_status.h"

#include <chrono>

#include "log/bridge_log.h"
#include "platform/tcp_client.h"

namespace vantrel {

nlohmann::json sidecar_status_record() {
    bool reachable = TcpClient::connect("127.0.0.1", SIDECAR_PORT, std::chrono::milliseconds(750)).has_value();
    nlohmann::json record = nlohmann::json::object();
    record["status"] = reachable ? "ok" : "down";
    record["port"] = SIDECAR_PORT;
    record["pid"] = nullptr;
    record["restarts"] = 0;
    record["supervised"] = false;
    record["gaveUp"] = false;
    record["lastExit"] = nullptr;
    record["reason"] = nullptr;
    record["log"] = sidecar_log_path().string();
    return record;
}

}  // namespace vantrel
