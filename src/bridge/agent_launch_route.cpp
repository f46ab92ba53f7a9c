#include "bridge/agent_launch_route.h"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/bearer.h"
#include "bridge/agent_launch.h"
#include "bridge/agent_program.h"
#include "bridge/routes.h"
#include "grants/grants.h"
#include "local/sidecar_status.h"
#include "log/bridge_log.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t LOGGED_BODY_CHARS = 300;

bool is_success(long status) { return status >= 200 && status <= 299; }

// A header value the client may put on the wire: tab and visible ASCII with blanks only.
bool is_plain_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// A value with line breaks or other controls could add headers of its own to the request, so
// it is refused the way the client refuses a header it cannot build.
bool can_carry_header(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string authorization_value(const Headers& headers, const LaunchBody& body) {
    if (body.launch_token && !body.launch_token->empty()) return "Bearer " + *body.launch_token;
    bridge_log(
        "agent.launch: no launch_token in the request \u2014 forwarding the caller's bearer, which the API cannot "
        "decode and will refuse");
    const auto own = first_header(headers, "authorization");
    if (!own || !is_plain_header_value(*own)) return {};
    return std::string(*own);
}

struct Supervision {
    bool supervised = false;
    std::string text;  // the run id when supervised, else the reason
};

Supervision hand_off(const nlohmann::json& launch, std::uint64_t project_id) {
    auto payload = parse_supervise(launch, project_id);
    Supervision out;
    if (!payload) {
        out.text = std::move(payload.error());
    } else {
        HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(SIDECAR_PORT) + "/api/bridge/agents/supervise";
        request.headers = {{"content-type", "application/json"}};
        request.body = payload->to_json();
        request.timeout = 5s;
        const auto answer = http_send(request);
        if (!answer) {
            out.text = "the sidecar did not take the hand-off (" + request.url + "): " + utf8_lossy(answer.error());
        } else if (!is_success(answer->status)) {
            out.text = "the sidecar refused the hand-off (HTTP " + std::to_string(answer->status) +
                       "): " + first_chars(utf8_lossy(answer->body), LOGGED_BODY_CHARS);
        } else {
            out.supervised = true;
            out.text = payload->run_id;
        }
    }
    bridge_log(out.supervised ? "agent.launch: supervising run " + out.text
                              : "agent.launch: NOT supervised \u2014 " + out.text);
    return out;
}

}  // namespace

Reply agent_launch(BridgeState& state, const Headers& headers, const LaunchBody& body) {
    auto claims = require_bearer(headers, state.keys);
    if (!claims) return std::move(claims.error());

    const auto folder = check_grant(state.grants, body.grant, ".", Scope::Write, *claims);
    if (!folder) return grant_refusal(folder.error());
    const std::string cwd = path_text(*folder);

    std::string base;
    if (!body.api_base) {
        bridge_log("agent.launch: no api_base in the request \u2014 falling back to api_base()");
        base = default_api_base();
    } else if (auto allowed = allowed_api_base(*body.api_base, default_api_base())) {
        base = std::move(*allowed);
    } else {
        bridge_log("agent.launch: REFUSED api_base " + debug_quoted(*body.api_base) + " \u2014 not allow-listed");
        return text_reply(400, "refusing to forward a launch to " + *body.api_base +
                                   " \u2014 not an allow-listed Vantrel base");
    }

    const std::string authorization = authorization_value(headers, body);

    HttpRequest resolve;
    resolve.url = dispatch_url(base, body.project_id, body.dispatch_id);
    bridge_log("agent.launch: resolving dispatch " + body.dispatch_id + " at " + base);
    if (!can_carry_header(authorization))
        return text_reply(502, "could not reach Vantrel to resolve the dispatch: builder error");
    resolve.headers = {{"authorization", authorization}};
    resolve.timeout = 20s;
    const auto answer = http_send(resolve);
    if (!answer) {
        // A body that broke off after the head arrived is a bad launch document, not an unreachable API.
        if (answer.error().starts_with("error decoding response body"))
            return text_reply(502, "bad launch spec: " + answer.error());
        return text_reply(502, "could not reach Vantrel to resolve the dispatch: " + answer.error());
    }
    if (!is_success(answer->status)) {
        const auto text = utf8_lossy(answer->body);
        const auto status = std::to_string(answer->status);
        bridge_log("agent.launch: " + base + " refused dispatch " + body.dispatch_id + " \u2014 HTTP " + status + " " +
                   first_chars(text, LOGGED_BODY_CHARS));
        return text_reply(502, "Vantrel refused to resolve the dispatch (HTTP " + status + "): " + text);
    }
    const auto launch = nlohmann::json::parse(answer->body, nullptr, false);
    if (launch.is_discarded()) return text_reply(502, "bad launch spec: error decoding response body");

    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!launch.is_object()) return nullptr;
        const auto it = launch.find(key);
        return it == launch.end() ? nullptr : &*it;
    };
    const auto* command_member = member("command");
    if (!command_member || !command_member->is_string() || command_member->get_ref<const std::string&>().empty())
        return text_reply(502, "launch spec carried no command");
    const auto& command = command_member->get_ref<const std::string&>();

    std::vector<std::string> argv;
    const auto* argv_member = member("argv");
    if (argv_member && argv_member->is_array()) argv = collect_argv(*argv_member);

    std::expected<int, std::string> started;
    if (!argv.empty()) {
        auto resolved = resolve_program(argv, env_os_text("PATH"), env_text("PATHEXT"));
        if (!resolved) {
            bridge_log("agent.launch: NOT spawned for " + body.dispatch_id + " \u2014 " + resolved.error());
            return text_reply(422, resolved.error());
        }
        argv = std::move(*resolved);
        bridge_log("agent.launch: spawning " + debug_list(argv) + " in " + cwd);
        started = spawn_argv(*folder, argv);
    } else {
        bridge_log("agent.launch: spec for " + body.dispatch_id +
                   " carried no argv \u2014 falling back to the shell string path");
        started = open_console(*folder, command);
    }
    if (!started) {
        bridge_log("agent.launch: could not start a terminal: " + started.error());
        return text_reply(500, "could not start a terminal: " + started.error());
    }
    bridge_log("agent.launch: started pid " + std::to_string(*started));

    const auto supervision = hand_off(launch, body.project_id);

    nlohmann::json reply = nlohmann::json::object();
    reply["argv"] = argv;
    reply["command"] = command;
    reply["cwd"] = cwd;
    reply["ok"] = true;
    reply["supervised"] = supervision.supervised;
    reply["supervision"] = supervision.text;
    return json_reply(200, reply);
}

Reply launch_route(StateRef state, const Headers& headers, LaunchBody body) { return agent_launch(*state, headers, body); }

}  // namespace vantrel
