/*
 * Screens each request head before any body is read, then hands the server a closure that does the
 * route's work on the blocking pool. admit applies its checks in a fixed order: every Host, then
 * Origin, then the path, then the method, then any per-route body rules. The first check that
 * fails fills Admission::answer and returns at once with no run set. serve_backend connects admit
 * to serve_http, so every request goes through these checks before health, mcp_status or supervise
 * can run.
 */
#include "backend/backend_server.h"

#include <array>

#include "backend/agent_runs.h"
#include "backend/backend_log.h"
#include "json/records.h"
#include "json/urlencoded.h"
#include "program/backend_contract.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

// The switch in admit picks each route's work by this value, not by its path.
enum class Route { Health, McpStatus, Supervise };

struct RouteEntry {
    Route route;
    std::string_view path;
    RouteMethod method;
};

// Paths are compared whole, so "/api/health/" and "/health" match nothing and get 404.
constexpr std::array<RouteEntry, 3> ROUTES = {{
    {Route::Health, SIDECAR_HEALTH_PATH, RouteMethod::Get},
    {Route::McpStatus, MCP_STATUS_PATH, RouteMethod::Get},
    {Route::Supervise, SUPERVISE_PATH, RouteMethod::Post},
}};

// A reply with only a status, used for 405, where the allow header is all the client needs.
Reply status_only(unsigned status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply refusal(const BodyRefusal& why) { return text_reply(why.status(), why.text()); }

// A query asks for a probe when it holds probe=1 (or probe=true); other keys are ignored.
bool asks_for_probe(std::string_view target) {
    // Without a '?' there is no query, so no probe: "/api/local/mcp-status" reports the last
    // verdict.
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return false;
    // The first matching pair wins: "probe=0&probe=1" asks for a probe, while "probe=yes" does
    // not.
    for (const auto& [key, value] : parse_urlencoded(target.substr(mark + 1)))
        if (key == "probe" && (value == "1" || value == "true")) return true;
    return false;
}

}  // namespace

Admission BackendService::admit(const RequestHead& head) {
    Admission admission;
    const Headers& headers = *head.headers;
    // Every Host value is checked, so one loopback Host does not cover a second, foreign one.
    for (const auto host : request_hosts(headers, head.target)) {
        if (!host_allowed(host)) {
            backend_log("refused a request for host " + logged_field(host) + " — only 127.0.0.1 and localhost are served");
            admission.answer = text_reply(403, "host not allowed");
            return admission;
        }
    }
    // Any Origin is refused, even one naming 127.0.0.1.
    if (auto origin = first_header(headers, "origin")) {
        backend_log("refused a request from origin " + logged_field(*origin) + " — web pages are not served");
        admission.answer = text_reply(403, "origin not allowed");
        return admission;
    }

    // With no '?', find gives npos and substr keeps the whole target.
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    const RouteEntry* entry = nullptr;
    for (const auto& candidate : ROUTES)
        if (candidate.path == path) entry = &candidate;
    if (!entry) {
        admission.answer = text_reply(404, "not found");
        return admission;
    }
    // GET routes also answer HEAD, which is why the allow header lists both.
    if (!route_answers(entry->method, head.method)) {
        Reply reply = status_only(405);
        reply.set_header("allow", entry->method == RouteMethod::Post ? "POST" : "GET, HEAD");
        admission.answer = std::move(reply);
        return admission;
    }

    switch (entry->route) {
        case Route::Health:
            admission.run = [this](const RequestHead&, std::string) { return health(); };
            break;
        case Route::McpStatus:
            admission.run = [this](const RequestHead& request, std::string) {
                return mcp_status(asks_for_probe(request.target));
            };
            break;
        case Route::Supervise:
            // The content type is checked before the length, so a text/plain body is refused as
            // not JSON whatever its size.
            if (!is_json_content_type(first_header(headers, "content-type"))) {
                admission.answer = refusal({BodyRefusal::Kind::NotJson, {}});
                return admission;
            }
            // A declared length is refused up front; a body sent with no length is still held to
            // body_limit while it is read.
            if (head.content_length && *head.content_length > SUPERVISE_BODY_LIMIT) {
                admission.answer = refusal({BodyRefusal::Kind::TooLarge, {}});
                return admission;
            }
            admission.read_body = true;
            admission.body_limit = SUPERVISE_BODY_LIMIT;
            // too_large picks TooLarge; any other read failure becomes Unreadable and carries the
            // transport's text.
            admission.refuse_body = [](bool too_large, std::string_view transport_error) {
                return refusal({too_large ? BodyRefusal::Kind::TooLarge : BodyRefusal::Kind::Unreadable,
                                std::string(transport_error)});
            };
            admission.run = [this](const RequestHead&, std::string body) { return supervise(body); };
            break;
    }
    return admission;
}

// Answers 200 even when the database is missing or down, and says why in db_live.error. With an
// address, each call runs check_live against the database.
Reply BackendService::health() {
    nlohmann::json live = nlohmann::json::object();
    if (!database_.url_set()) {
        live["ok"] = false;
        live["error"] = Database::NOT_CONFIGURED;
    } else {
        auto checked = database_.check_live();
        live["ok"] = checked.ok;
        if (!checked.ok) live["error"] = checked.error;
    }
    return json_reply(200, {
                               {"db", "postgres"},
                               {"db_url_set", database_.url_set()},
                               {"db_live", std::move(live)},
                               {"version", VANTREL_VERSION},
                           });
}

Reply BackendService::mcp_status(bool probe) {
    auto inventory = take_key_inventory(config_.key_environment, config_.key_folder);
    // A probe needs a key; without one, nothing is sent to the hosted service.
    if (probe && inventory.has_key()) {
        auto verdict = check_key_with_hosted(config_.hosted_api_base, inventory.key);
        const std::string source =
            inventory.source == KeyInventory::Source::Environment
                ? std::string(KEY_ENVIRONMENT_VARIABLE)
                : "the key file " + inventory.files[inventory.file_in_use].name;
        backend_log("mcp: the key from " + source + " was checked with " + config_.hosted_api_base + ": " +
                    verdict.verdict + (verdict.detail.empty() ? "" : " — " + verdict.detail));
        verdicts_.record(inventory.key, std::move(verdict));
    }
    std::optional<KeyVerdict> last;
    // Without a probe, this reports a verdict recorded by an earlier probe of the same key, if
    // there was one.
    if (inventory.has_key()) last = verdicts_.find(inventory.key);
    return json_reply(200, mcp_status_reply(inventory, last));
}

Reply BackendService::supervise(std::string_view body) {
    auto run = decode_supervise_run(body);
    // Bad input is refused here, before the database is asked.
    if (!run) return refusal(run.error());
    auto stored = record_supervised_run(database_, *run);
    if (!stored) {
        backend_log("supervise: run " + logged_field(run->run_id) + " NOT kept — " + stored.error());
        // 503 with ok false, so the bridge never takes a run that was not stored as kept.
        return json_reply(503, {{"ok", false}, {"error", "cannot keep the run: " + stored.error()}});
    }
    backend_log("supervise: keeping run " + logged_field(run->run_id) + " of project " +
                std::to_string(run->project_id));
    return json_reply(200, {{"ok", true}, {"run_id", run->run_id}, {"supervised", true}});
}

// service is captured by reference and must outlive serving. admit runs on the 2 I/O threads, and
// the work it returns runs on the 8 blocking threads.
std::expected<void, std::string> serve_backend(BoundListener listener, BackendService& service,
                                               std::function<void()> on_listening) {
    ServeOptions options;
    options.io_threads = 2;
    options.blocking_threads = 8;
    options.on_listening = std::move(on_listening);
    options.log = [](std::string_view line) { backend_log(line); };
    return serve_http(
        std::move(listener), [&service](const RequestHead& head) { return service.admit(head); }, std::move(options));
}

}  // namespace vantrel
