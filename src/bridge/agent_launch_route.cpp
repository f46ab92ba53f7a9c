// POST /v1/agent/launch: resolves a dispatch at the hosted API, starts its agent program in a
// granted folder and hands the run to the sidecar for supervision. Runs on the server's blocking
// pool; it waits on two outgoing requests (20 s and 5 s at most) and holds no lock across them.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/agent_launch.h"
#include "bridge/agent_program.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "log/bridge_log.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "program/backend_contract.h"
#include "program/hosted_service.h"
#include "text/ascii.h"
#include "text/path_text.h"
#include "text/text_forms.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t LOGGED_BODY_CHARS = 300;

bool is_success(long status) { return status >= 200 && status <= 299; }

// A value with line breaks or other controls could add headers of its own to the request, so
// it is refused the way the client refuses a header it cannot build.
bool can_carry_header(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

// Where a launch is forwarded: the text of the base, and for a base the request named, the
// dispatch URL that the allow-list checked, which the request then goes to.
struct LaunchBase {
    std::string text;
    std::optional<ParsedUrl> url;
};

// The base to forward to: the request's api_base when it passes the allow-list, the default
// when it names none; else the refusal.
std::expected<LaunchBase, Reply> launch_base(const LaunchBody& body) {
    if (!body.api_base) {
        bridge_log("agent.launch: no api_base in the request \u2014 falling back to api_base()");
        return LaunchBase{default_api_base(), std::nullopt};
    }
    if (auto allowed = allowed_launch(*body.api_base, default_api_base(), body.project_id, body.dispatch_id))
        return LaunchBase{std::move(allowed->base), std::move(allowed->url)};
    bridge_log("agent.launch: REFUSED api_base " + debug_quoted(*body.api_base) + " \u2014 not allow-listed");
    return std::unexpected(
        text_reply(400, "refusing to forward a launch to " + *body.api_base + " \u2014 not an allow-listed Vantrel base"));
}

std::string authorization_value(const Headers& headers, const LaunchBody& body) {
    if (body.launch_token && !body.launch_token->empty()) return "Bearer " + *body.launch_token;
    bridge_log(
        "agent.launch: no launch_token in the request \u2014 forwarding the caller's bearer, which the API cannot "
        "decode and will refuse");
    const auto own = first_header(headers, "authorization");
    if (!own || !is_visible_ascii(*own)) return {};
    return std::string(*own);
}

// The launch document of the dispatch, fetched from the hosted API.
std::expected<nlohmann::json, Reply> fetch_launch_document(const LaunchBase& launch_base, const Headers& headers,
                                                           const LaunchBody& body) {
    const std::string& base = launch_base.text;
    const std::string authorization = authorization_value(headers, body);
    HttpRequest resolve;
    resolve.url = dispatch_url(base, body.project_id, body.dispatch_id);
    resolve.parsed_url = launch_base.url;
    bridge_log("agent.launch: resolving dispatch " + plain_or_quoted(body.dispatch_id) + " at " + plain_or_quoted(base));
    if (!can_carry_header(authorization))
        return std::unexpected(text_reply(502, "could not reach Vantrel to resolve the dispatch: builder error"));
    resolve.headers = {{"authorization", authorization}};
    resolve.timeout = 20s;
    const auto answer = http_send(resolve);
    if (!answer) {
        // A body that broke off after the head arrived is a bad launch document, not an unreachable API.
        if (answer.error().starts_with("error decoding response body"))
            return std::unexpected(text_reply(502, "bad launch spec: " + answer.error()));
        return std::unexpected(text_reply(502, "could not reach Vantrel to resolve the dispatch: " + answer.error()));
    }
    if (!is_success(answer->status)) {
        const auto text = utf8_lossy(answer->body);
        const auto status = std::to_string(answer->status);
        bridge_log("agent.launch: " + plain_or_quoted(base) + " refused dispatch " + plain_or_quoted(body.dispatch_id) + " \u2014 HTTP " + status + " " +
                   first_chars(text, LOGGED_BODY_CHARS));
        return std::unexpected(text_reply(502, "Vantrel refused to resolve the dispatch (HTTP " + status + "): " + text));
    }
    auto launch = nlohmann::json::parse(answer->body, nullptr, false);
    if (launch.is_discarded()) return std::unexpected(text_reply(502, "bad launch spec: error decoding response body"));
    return launch;
}

// What the launch document asks to run: its command line, and its argument vector when it has
// one (possibly empty).
struct LaunchProgram {
    std::string command;
    std::vector<std::string> argv;
};

std::expected<LaunchProgram, Reply> program_of(const nlohmann::json& launch) {
    const auto member = [&](const char* key) -> const nlohmann::json* {
        if (!launch.is_object()) return nullptr;
        const auto it = launch.find(key);
        return it == launch.end() ? nullptr : &*it;
    };
    const auto* command = member("command");
    if (!command || !command->is_string() || command->get_ref<const std::string&>().empty())
        return std::unexpected(text_reply(502, "launch spec carried no command"));
    LaunchProgram program{command->get<std::string>(), {}};
    const auto* argv = member("argv");
    if (argv && argv->is_array()) program.argv = collect_argv(*argv);
    return program;
}

// Starts the program in the folder that the grant check opened (not whatever its path names by
// now): its argument vector directly (resolved first), or, without one, its command line in a
// terminal. The argument vector actually started is left in
// `program`; the reply on failure.
std::expected<int, Reply> start_program(LaunchProgram& program, const OpenFolder& folder,
                                        const std::string& cwd, const std::string& dispatch_id) {
    std::expected<int, std::string> started;
    // What did not start, for the reply: the program of the argument vector, by its name, or the
    // terminal that was to run the command line.
    std::string what = "a terminal";
    if (!program.argv.empty()) {
        auto resolved = resolve_program(program.argv, env_os_text("PATH"), env_text("PATHEXT"));
        if (!resolved) {
            bridge_log("agent.launch: NOT spawned for " + plain_or_quoted(dispatch_id) + " \u2014 " + resolved.error());
            return std::unexpected(text_reply(422, resolved.error()));
        }
        program.argv = std::move(*resolved);
        bridge_log("agent.launch: spawning " + debug_list(program.argv) + " in " + plain_or_quoted(cwd));
        started = spawn_argv(folder, program.argv);
        what = "the program `" + program.argv.front() + "`";
    } else {
        bridge_log("agent.launch: spec for " + plain_or_quoted(dispatch_id) +
                   " carried no argv \u2014 falling back to the shell string path");
        started = open_console(folder, program.command);
    }
    if (!started) {
        const std::string text = "could not start " + what + ": " + started.error();
        bridge_log("agent.launch: " + text);
        return std::unexpected(text_reply(500, text));
    }
    bridge_log("agent.launch: started pid " + std::to_string(*started));
    return *started;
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
        request.url = "http://127.0.0.1:" + std::to_string(SIDECAR_PORT) + std::string(SUPERVISE_PATH);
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

Reply launch_route(StateRef state, const Headers& headers, LaunchBody body) {
    auto granted = gate_and_grant(*state, headers, body.grant, ".", Scope::Write);
    if (!granted) return std::move(granted.error());
    const std::string cwd = path_text(granted->path);

    auto base = launch_base(body);
    if (!base) return std::move(base.error());
    auto launch = fetch_launch_document(*base, headers, body);
    if (!launch) return std::move(launch.error());
    auto program = program_of(*launch);
    if (!program) return std::move(program.error());
    if (auto started = start_program(*program, granted->root, cwd, body.dispatch_id); !started)
        return std::move(started.error());
    const auto supervision = hand_off(*launch, body.project_id);

    nlohmann::json reply = nlohmann::json::object();
    reply["argv"] = program->argv;
    reply["command"] = program->command;
    reply["cwd"] = cwd;
    reply["ok"] = true;
    reply["supervised"] = supervision.supervised;
    reply["supervision"] = supervision.text;
    return json_reply(200, reply);
}

}  // namespace vantrel
