// The bridge's route table and the request screening around it: the host check, the origin
// check (check_origin, with the cross-origin headers of add_cors_headers on every reply that
// passes it), the framework's own answers (404, 405 with allow, OPTIONS 204, 415,
// 413) and the decoding of each route's inputs before its handler runs. Everything here is a
// pure function of the request except the refusal log lines; BridgeRouter is immutable after
// construction and shared by every connection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_state.h"
#include "http/http_types.h"
#include "http/server.h"
#include "program/hosted_service.h"

namespace vantrel {

inline constexpr std::uint64_t BRIDGE_BODY_LIMIT = 134'217'728;

inline constexpr std::array<std::string_view, 4> ALLOWED_ORIGINS = {
    HOSTED_WWW_SITE,
    HOSTED_SITE,  // also the origin assumed when a request names none
    "http://localhost:3000",
    "http://127.0.0.1:3000",
};

enum class RouteId {
    Health, CreateGrant, List, Read, Write, Move, ReadB64, WriteB64, Reveal, Pick, Launch,
    SidecarLog, LocalStatus, LocalRestart, IncidentRead, IncidentSent, Git,
};

// Whether a route decodes a JSON body; only then are the request's content type and declared
// length screened and its body read.
enum class RouteBody { None, Json };

struct RouteSpec {
    RouteId id;
    RouteMethod method;
    std::string_view path;  // ":id" stands for one path segment
    RouteBody body;
};

extern const std::array<RouteSpec, 17> ROUTE_TABLE;

struct RouteMatch {
    const RouteSpec* route = nullptr;
    std::string raw_id;  // the ":id" segment as sent (still percent-encoded)
};

// Matches the path (the target before any "?") whole and case-sensitively.
std::optional<RouteMatch> match_route(std::string_view path);

// The admitted origin of a request (the first Origin header when its bytes are tab or visible
// ASCII, else the default origin), or absent when that origin is not on the allow-list.
struct OriginCheck {
    bool admitted = false;
    std::string origin;
};
OriginCheck check_origin(const Headers& headers);

// The six cross-origin and private-network headers, replacing any of the same name.
void add_cors_headers(Reply& reply, std::string_view origin);

// The percent-decoded path parameter, or the 400 refusal when it is not valid UTF-8.
std::expected<std::string, Reply> decode_path_id(std::string_view raw);

// What screening decided about a request head.
struct Screened {
    std::optional<Reply> answer;   // answered without running a handler (CORS already applied)
    const RouteSpec* route = nullptr;
    std::string raw_id;
    std::string origin;            // the admitted origin, for the reply's headers
    bool head = false;             // a HEAD request: the reply goes out without its body
    bool read_body = false;        // the handler needs the body, within BRIDGE_BODY_LIMIT
};

class BridgeRouter {
public:
    explicit BridgeRouter(std::shared_ptr<BridgeState> state) : state_(std::move(state)) {}

    // Host check, origin check, route match, method, content type and declared length.
    Screened screen(const RequestHead& head) const;

    // Decodes the route's inputs (query, path parameter, JSON body) and runs its handler; may
    // block. The reply carries the CORS headers.
    Reply run(const Screened& screened, std::string_view target, const Headers& headers, std::string body) const;

    // A refusal found while reading the body (413 or 400), with the CORS headers.
    Reply body_refusal(const Screened& screened, bool too_large, std::string_view transport_error) const;

    // screen, then run or body_refusal, in the form the HTTP server takes. The router must
    // outlive the admission.
    Admission admit(const RequestHead& head) const;

    const std::shared_ptr<BridgeState>& state() const { return state_; }

private:
    std::shared_ptr<BridgeState> state_;
};

}  // namespace vantrel
