// The local backend's HTTP service on 127.0.0.1 at its port, on the program's HTTP server
// framework: GET /api/health (the database's kind, whether an address was given and whether it
// answers a query, and the version), GET /api/local/mcp-status (with ?probe=1: checked with the
// hosted service first), and POST /api/bridge/agents/supervise (the bridge's hand-off of an agent
// run, kept in the database). Every other path is answered 404, another method 405.
//
// It serves only this computer's programs: a request whose Host header names anything but the
// loopback is refused (a web page that rebinds its own host name to 127.0.0.1 sends its own
// name), and so is one that carries an Origin header (browsers send one; the bridge and the
// program's own requests do not), so no web page can use it. The hand-off must be JSON.
//
// Thread-safety: admit runs on the server's I/O threads and the work on its blocking pool; the
// service's state is the database (its own lock) and the key verdicts (their own lock).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "backend/backend_config.h"
#include "backend/database.h"
#include "backend/mcp_status.h"
#include "http/server.h"

namespace vantrel {

inline constexpr std::uint64_t SUPERVISE_BODY_LIMIT = 64 * 1024;

class BackendService {
public:
    BackendService(BackendConfig config, Database& database) : config_(std::move(config)), database_(database) {}

    // The screening of a request head and, when it passes, the work to run on the pool.
    Admission admit(const RequestHead& head);

    Reply health();
    Reply mcp_status(bool probe);
    Reply supervise(std::string_view body);

    const BackendConfig& config() const { return config_; }

private:
    BackendConfig config_;
    Database& database_;
    KeyVerdicts verdicts_;
};

// Serves until the server fails (it normally never does); `on_listening` runs once it accepts.
std::expected<void, std::string> serve_backend(BoundListener listener, BackendService& service,
                                               std::function<void()> on_listening);

}  // namespace vantrel
