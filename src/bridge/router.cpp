/*
 * Maps request targets onto a fixed table of routes, screens each request head and builds an
 * Admission that tells the server how to proceed. Screening runs host, origin, preflight, 404,
 * 405, the early path-id check and the body checks, in that order. An Admission either answers at
 * once, runs health as a coroutine, first holds a sidecar-log place, or gives a caller check, a
 * body refusal and a run step. run decodes the query or body and calls the route. From the origin
 * check onward, every reply carries CORS headers for the admitted origin; host and origin refusals
 * do not.
 */
#include "bridge/router.h"

#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "json/records.h"
#include "log/bridge_log.h"
#include "text/ascii.h"
#include "text/percent_decoding.h"
#include "text/text_forms.h"
#include "text/utf8.h"

namespace vantrel {

// match_route returns the first match in this order. The two incident patterns cannot both match,
// because a parameter never takes a '/': "/v1/local/incidents/7/sent" leaves "7/sent" for the
// first pattern's :id and is refused there.
const std::array<RouteSpec, 17> ROUTE_TABLE = {{
    {RouteId::Health, RouteMethod::Get, "/health", RouteBody::None},
    {RouteId::CreateGrant, RouteMethod::Post, "/v1/grants", RouteBody::Json},
    {RouteId::List, RouteMethod::Get, "/v1/fs/list", RouteBody::None},
    {RouteId::Read, RouteMethod::Get, "/v1/fs/read", RouteBody::None},
    {RouteId::Write, RouteMethod::Post, "/v1/fs/write", RouteBody::Json},
    {RouteId::Move, RouteMethod::Post, "/v1/fs/move", RouteBody::Json},
    {RouteId::ReadB64, RouteMethod::Get, "/v1/fs/read-b64", RouteBody::None},
    {RouteId::WriteB64, RouteMethod::Post, "/v1/fs/write-b64", RouteBody::Json},
    {RouteId::Reveal, RouteMethod::Post, "/v1/fs/reveal", RouteBody::Json},
    {RouteId::Pick, RouteMethod::Post, "/v1/fs/pick", RouteBody::None},
    {RouteId::Launch, RouteMethod::Post, "/v1/agent/launch", RouteBody::Json},
    {RouteId::SidecarLog, RouteMethod::Get, "/v1/sidecar/log", RouteBody::None},
    {RouteId::LocalStatus, RouteMethod::Get, "/v1/local/status", RouteBody::None},
    {RouteId::LocalRestart, RouteMethod::Post, "/v1/local/restart", RouteBody::Json},
    {RouteId::IncidentRead, RouteMethod::Get, "/v1/local/incidents/:id", RouteBody::None},
    {RouteId::IncidentSent, RouteMethod::Post, "/v1/local/incidents/:id/sent", RouteBody::Json},
    {RouteId::Git, RouteMethod::Post, "/v1/git", RouteBody::Json},
}};

namespace {

// Only the first ":id" in a pattern is treated as a parameter; a pattern without one must equal
// the path exactly.
constexpr std::string_view PARAM = ":id";

// Matches one pattern; a parameter takes one non-empty segment.
bool match_pattern(std::string_view pattern, std::string_view path, std::string& raw_id) {
    // Example: pattern "/v1/local/incidents/:id/sent" gives the prefix "/v1/local/incidents/" and
    // the suffix "/sent". For the path "/v1/local/incidents/42/sent" the segment is "42", which is
    // stored still percent-encoded.
    auto at = pattern.find(PARAM);
    if (at == std::string_view::npos) return pattern == path;
    auto prefix = pattern.substr(0, at), suffix = pattern.substr(at + PARAM.size());
    // Requiring strictly more bytes than prefix plus suffix keeps the two from overlapping and
    // leaves at least one byte for the parameter.
    if (path.size() <= prefix.size() + suffix.size()) return false;
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return false;
    raw_id.assign(segment);
    return true;
}

// GET routes advertise HEAD as well.
std::string_view allow_for(const RouteSpec& route) { return route.method == RouteMethod::Post ? "POST" : "GET,HEAD"; }

// An absolute-form request target ("http://host/path?q") reduced to its origin form.
std::string_view origin_form(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto rest = target.find_first_of("/?", target.find("//") + 2);
        if (rest == std::string_view::npos) return "/";
        return target.substr(rest);
    }
    return target;
}

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) {
    target = origin_form(target);
    auto path = target.substr(0, target.find('?'));
    // A target that is only a query, such as "?q=1" left by origin_form, has an empty path and is
    // treated as "/".
    return path.empty() ? std::string_view("/") : path;
}

Reply with_cors(Reply reply, std::string_view origin) {
    add_cors_headers(reply, origin);
    return reply;
}

template <class Record, class Handler>
Reply with_query(std::string_view target, Handler&& handler) {
    auto query = decode_query<Record>(target);
    // A query that fails to decode is answered with its own status and text, and the handler is
    // never called.
    if (!query) return text_reply(query.error().status(), query.error().text());
    return handler(std::move(*query));
}

// The record may keep its contents in the body (BodyText), which outlives the handler.
template <class Record, class Handler>
Reply with_body(std::string& body, Handler&& handler) {
    auto record = decode_body_in_place<Record>(body);
    if (!record) return text_reply(record.error().status(), record.error().text());
    return handler(std::move(*record));
}

// Takes the screening by value: the coroutine outlives the call that starts it.
boost::asio::awaitable<Reply> health_with_cors(std::shared_ptr<const Screened> screened) {
    co_return with_cors(co_await health_route_async(), screened->origin);
}

boost::asio::awaitable<std::expected<std::shared_ptr<void>, Reply>> sidecar_log_place_with_cors(
    std::shared_ptr<BridgeState> state, std::shared_ptr<const Screened> screened) {
    // Only the refusal (the busy 503) gains CORS headers; a granted place passes through
    // unchanged.
    auto place = co_await sidecar_log_place(std::move(state));
    if (!place) co_return std::unexpected(with_cors(std::move(place.error()), screened->origin));
    co_return place;
}

}  // namespace

// A linear scan over the table. match_pattern writes raw_id only on a match, so a miss leaves it
// empty.
std::optional<RouteMatch> match_route(std::string_view path) {
    RouteMatch match;
    for (const auto& route : ROUTE_TABLE) {
        if (match_pattern(route.path, path, match.raw_id)) {
            match.route = &route;
            return match;
        }
    }
    return std::nullopt;
}

OriginCheck check_origin(const Headers& headers) {
    auto origin = first_header(headers, "origin");
    // A missing origin, or one with bytes outside visible ASCII, is admitted with the table's
    // second allowed origin as the CORS origin. Any other origin must equal an allowed one byte
    // for byte.
    if (!origin || !is_visible_ascii(*origin)) return {true, std::string(ALLOWED_ORIGINS[1])};
    for (auto allowed : ALLOWED_ORIGINS) {
        if (*origin == allowed) return {true, std::string(*origin)};
    }
    // A refused origin is still returned so the caller can log it.
    return {false, std::string(*origin)};
}

void add_cors_headers(Reply& reply, std::string_view origin) {
    reply.set_header("access-control-allow-origin", origin);
    reply.set_header("vary", "Origin");
    reply.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
    // x-qv-bridge-token is among the allowed request headers, and max-age lets a browser reuse the
    // preflight answer for 600 seconds.
    reply.set_header("access-control-allow-headers", "content-type, authorization, x-qv-bridge-token");
    reply.set_header("access-control-allow-private-network", "true");
    reply.set_header("access-control-max-age", "600");
}

std::expected<std::string, Reply> decode_path_id(std::string_view raw) {
    // Decoding happens after matching, so the no-'/' rule in match_pattern applies to the raw
    // segment and not to the decoded id.
    std::string decoded = percent_decoded(raw);
    if (!is_valid_utf8(decoded)) return std::unexpected(text_reply(400, "Invalid URL: Invalid UTF-8 in `id`"));
    return decoded;
}

Screened BridgeRouter::screen(const RequestHead& head) const {
    Screened out;
    const Headers& headers = *head.headers;

    // A page that rebinds its own host name to the loopback would otherwise reach the routes
    // that need no token without sending any Origin. An absolute-form target names a host too.
    for (const auto host : request_hosts(headers, head.target)) {
        // Every host named by the headers or by an absolute-form target must be allowed; the first
        // one refused ends screening.
        if (!host_allowed(host)) {
            bridge_log("bridge 403: disallowed host " + plain_or_quoted(host));
            out.answer = text_reply(403, "host not allowed");
            return out;
        }
    }

    auto origin = check_origin(headers);
    if (!origin.admitted) {
        bridge_log("bridge 403: disallowed origin " + plain_or_quoted(origin.origin));
        out.answer = text_reply(403, "origin not allowed");
        return out;
    }
    out.origin = std::move(origin.origin);

    auto match = match_route(target_path(head.target));
    // OPTIONS is answered before the 404 check, so a preflight to an unknown path still gets 204
    // with CORS headers, only without an allow header.
    if (head.method == "OPTIONS") {
        Reply reply;
        reply.status = 204;
        if (match) reply.set_header("allow", allow_for(*match->route));
        out.answer = with_cors(std::move(reply), out.origin);
        return out;
    }
    if (!match) {
        Reply reply;
        reply.status = 404;
        out.answer = with_cors(std::move(reply), out.origin);
        return out;
    }
    const RouteSpec& route = *match->route;
    // The allow header on a 405 lists what the matched route does accept.
    if (!route_answers(route.method, head.method)) {
        Reply reply;
        reply.status = 405;
        reply.set_header("allow", allow_for(route));
        out.answer = with_cors(std::move(reply), out.origin);
        return out;
    }
    out.route = &route;
    out.raw_id = std::move(match->raw_id);
    out.head = head.method == "HEAD";

    // IncidentRead has no body, so its id is decoded in run. IncidentSent has its id decoded here
    // so that a bad id gets 400 ahead of any content-type or size refusal.
    if (route.id == RouteId::IncidentSent) {
        // The path parameter comes before the body among this route's inputs.
        if (auto id = decode_path_id(out.raw_id); !id) {
            out.answer = with_cors(std::move(id.error()), out.origin);
            return out;
        }
    }
    if (route.body == RouteBody::Json) {
        if (!is_json_content_type(first_header(headers, "content-type"))) {
            BodyRefusal refusal{BodyRefusal::Kind::NotJson, {}};
            out.answer = with_cors(text_reply(refusal.status(), refusal.text()), out.origin);
            return out;
        }
        // When the head gives no length, this check does not apply; admit still passes
        // BRIDGE_BODY_LIMIT on as body_limit.
        if (head.content_length && *head.content_length > BRIDGE_BODY_LIMIT) {
            BodyRefusal refusal{BodyRefusal::Kind::TooLarge, {}};
            out.answer = with_cors(text_reply(refusal.status(), refusal.text()), out.origin);
            return out;
        }
        out.read_body = true;
    }
    return out;
}

Reply BridgeRouter::body_refusal(const Screened& screened, bool too_large, std::string_view transport_error) const {
    // Any failure that is not size is reported as unreadable, carrying the transport's error text.
    BodyRefusal refusal{too_large ? BodyRefusal::Kind::TooLarge : BodyRefusal::Kind::Unreadable,
                        std::string(transport_error)};
    return with_cors(text_reply(refusal.status(), refusal.text()), screened.origin);
}

Admission BridgeRouter::admit(const RequestHead& head) const {
    Admission admission;
    Screened screening = screen(head);
    // Any answer from screening is returned as is, with no closures set.
    if (screening.answer) {
        admission.answer = std::move(screening.answer);
        return admission;
    }
    // The screening is shared, because each closure below may run after admit has returned.
    auto screened = std::make_shared<const Screened>(std::move(screening));
    admission.read_body = screened->read_body;
    admission.body_limit = BRIDGE_BODY_LIMIT;
    if (screened->read_body) {
        // Every route with a body has the gate. A body past what the server reads of a caller not
        // verified yet is read only once the token in the head has passed: without one, the
        // refusal comes at once and nothing of the body is held. A small body is decoded first,
        // and a malformed one refused before the gate, as for every request.
        admission.verify_caller = [state = state_, screened, headers = head.headers]() -> std::optional<Reply> {
            // The closure holds its own copies of the state and the header handle, so it does not
            // depend on admit's frame.
            auto caller = gate(*state, *headers);
            if (caller) return std::nullopt;
            return with_cors(std::move(caller.error()), screened->origin);
        };
    }
    // The open self-description stays on the I/O thread, cheap under load: its one probe, a
    // loopback connect, is awaited there without blocking it.
    if (screened->route->id == RouteId::Health) {
        // Health returns before run and refuse_body are set, so run never sees it.
        admission.run_async = [screened](const RequestHead&) { return health_with_cors(screened); };
        return admission;
    }
    if (screened->route->id == RouteId::SidecarLog) {
        // A malformed query is refused before the read waits for its place.
        if (auto query = decode_query<TailQuery>(origin_form(head.target)); !query) {
            admission.answer = with_cors(text_reply(query.error().status(), query.error().text()), screened->origin);
            return admission;
        }
        // The sidecar log route falls through, so it gets run and refuse_body as well as its hold.
        admission.hold_first = [state = state_, screened] { return sidecar_log_place_with_cors(state, screened); };
    }
    // These closures capture `this`, so the router must outlive the Admission and every closure it
    // holds.
    admission.run = [this, screened](const RequestHead& request, std::string body) {
        return run(*screened, request.target, *request.headers, std::move(body));
    };
    admission.refuse_body = [this, screened](bool too_large, std::string_view transport_error) {
        return body_refusal(*screened, too_large, transport_error);
    };
    return admission;
}

Reply BridgeRouter::run(const Screened& screened, std::string_view target, const Headers& headers,
                        std::string body) const {
    const auto& state = state_;
    // The query decoders expect an origin-form target, so absolute-form targets are reduced first
    // here too.
    target = origin_form(target);
    // Evaluated only for the routes that take a path id.
    auto path_id = [&]() { return decode_path_id(screened.raw_id); };
    Reply reply = [&]() -> Reply {
        switch (screened.route->id) {
        // Health is handled in admit, so if it ever reached run it would fall through to the 500
        // below.
        case RouteId::Health: break;  // answered on the event loop (admit)
        case RouteId::CreateGrant:
            return with_body<CreateGrant>(body, [&](CreateGrant b) { return create_grant_route(state, headers, std::move(b)); });
        case RouteId::List:
            return with_query<FsQuery>(target, [&](FsQuery q) { return list_route(state, headers, std::move(q)); });
        case RouteId::Read:
            return with_query<FsQuery>(target, [&](FsQuery q) { return read_route(state, headers, std::move(q)); });
        case RouteId::Write:
            return with_body<FsWrite>(body, [&](FsWrite b) { return write_route(state, headers, std::move(b)); });
        case RouteId::Move:
            return with_body<FsMove>(body, [&](FsMove b) { return move_route(state, headers, std::move(b)); });
        case RouteId::ReadB64:
            return with_query<FsQuery>(target, [&](FsQuery q) { return read_b64_route(state, headers, std::move(q)); });
        case RouteId::WriteB64:
            return with_body<FsWriteB64>(body, [&](FsWriteB64 b) { return write_b64_route(state, headers, std::move(b)); });
        case RouteId::Reveal:
            return with_body<RevealBody>(body, [&](RevealBody b) { return reveal_route(state, headers, std::move(b)); });
        case RouteId::Pick: return pick_route(state, headers);
        case RouteId::Launch:
            return with_body<LaunchBody>(body, [&](LaunchBody b) { return launch_route(state, headers, std::move(b)); });
        case RouteId::SidecarLog:
            return with_query<TailQuery>(target, [&](TailQuery q) { return sidecar_log_route(std::move(q)); });
        case RouteId::LocalStatus: return local_status_route(state, headers);
        case RouteId::LocalRestart:
            return with_body<RestartReq>(body, [&](RestartReq b) { return local_restart_route(state, headers, std::move(b)); });
        case RouteId::IncidentRead: {
            auto id = path_id();
            if (!id) return std::move(id.error());
            return incident_read_route(state, headers, std::move(*id));
        }
        case RouteId::IncidentSent: {
            // The id was already validated during screening; it is decoded again here to get the
            // value and is passed in before the body, as in screening.
            auto id = path_id();
            if (!id) return std::move(id.error());
            return with_body<IncidentSent>(body, [&](IncidentSent b) {
                return incident_sent_route(state, headers, std::move(*id), std::move(b));
            });
        }
        case RouteId::Git:
            return with_body<GitReq>(body, [&](GitReq b) { return git_route(state, headers, std::move(b)); });
        }
        return text_reply(500, "unknown route");
    }();
    // Every reply from run gets CORS headers, including gate refusals and decode errors.
    return with_cors(std::move(reply), screened.origin);
}

}  // namespace vantrel
