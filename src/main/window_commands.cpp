/*
 * Dispatches the window's named commands. invoke_handler finds the entry in COMMANDS, and the
 * handler checks its arguments. Quick work replies on the calling thread. Blocking work goes
 * through reply_from_task, which spawns a thread from the application handle and replies from it.
 * Every handler reads WindowServices: the local tier's operations, the port-problem cell,
 * autostart and the browser opener.
 */
#include "main/window_commands.h"

#include "bridge/bridge_state.h"
#include "log/bridge_log.h"
#include "main/autostart_commands.h"
#include "main/health_commands.h"
#include "main/write_file_command.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "program/background_thread.h"
#include "program/hosted_service.h"
#include "shell/command_args.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// Maps a reply of one of the forms commands produce onto the call.
template <class T>
CommandReply as_reply(std::expected<T, std::string> result) {
    // An error passes through unchanged; a value is converted to JSON.
    if (!result) return std::unexpected(result.error());
    return nlohmann::json(std::move(*result));
}

// Runs the body on a background thread and replies from there; a thread that cannot start is
// the reply.
void reply_from_task(CommandCall& call, std::function<CommandReply()> body) {
    // The task holds copies of respond and body, not the call, so it does not depend on the call
    // outliving it.
    auto spawned = call.app->spawn([respond = call.respond, body = std::move(body)] {
        CommandReply reply;
        try {
            // A body that throws a std::exception still gets a reply, carrying the exception's
            // text.
            reply = body();
        } catch (const std::exception& e) {
            reply = std::unexpected(std::string(e.what()));
        }
        respond(std::move(reply));
    });
    // When spawning fails, the body never runs and the reply is sent from the calling thread.
    if (!spawned) call.respond(std::unexpected("cannot start the command's thread: " + spawned.error()));
}

using Handler = bool (*)(CommandCall&, const WindowServices&);

bool app_info_command(CommandCall& call, const WindowServices&) {
    call.respond(nlohmann::json{{"client", "webkitgtk"}, {"version", VANTREL_VERSION}});
    return true;
}

bool list_dir_command(CommandCall& call, const WindowServices&) {
    auto path = text_arg(call, "path");
    // A bad argument is the reply, yet the handler still returns true: the command was found, and
    // false means only an unknown name.
    if (!path) return call.respond(std::unexpected(path.error())), true;
    reply_from_task(call, [path = *path] { return list_dir(path); });
    return true;
}

bool read_file_command(CommandCall& call, const WindowServices&) {
    auto path = text_arg(call, "path");
    if (!path) return call.respond(std::unexpected(path.error())), true;
    reply_from_task(call, [path = *path] { return read_file(path); });
    return true;
}

// The arguments are checked in order (token, grant, path, contents), and the first bad one is the
// reply. The write itself runs on the calling thread.
bool write_file_command_call(CommandCall& call, const WindowServices&) {
    auto token = text_arg(call, "token");
    if (!token) return call.respond(std::unexpected(token.error())), true;
    auto grant = text_arg(call, "grant");
    if (!grant) return call.respond(std::unexpected(grant.error())), true;
    auto path = text_arg(call, "path");
    if (!path) return call.respond(std::unexpected(path.error())), true;
    auto contents = text_arg(call, "contents");
    if (!contents) return call.respond(std::unexpected(contents.error())), true;
    call.respond(as_reply(write_file_command(*token, *grant, *path, *contents)));
    return true;
}

bool cache_root_command(CommandCall& call, const WindowServices&) {
    auto folder = call.app->app_cache_dir();
    // Replies with the cache folder as text, or with the handle's error.
    call.respond(folder ? CommandReply(nlohmann::json(path_text(*folder))) : std::unexpected(folder.error()));
    return true;
}

bool mcp_status_command(CommandCall& call, const WindowServices& services) {
    auto probe = bool_arg(call, "probe");
    if (!probe) return call.respond(std::unexpected(probe.error())), true;
    // local is captured by reference. This relies on services outliving the task; run_windowed
    // keeps it in a shared_ptr held by the shell hooks.
    reply_from_task(call, [&local = services.local, probe = *probe] { return mcp_status_reply(local, probe); });
    return true;
}

bool local_status_command(CommandCall& call, const WindowServices& services) {
    reply_from_task(call, [&local = services.local] { return local_status_reply(local); });
    return true;
}

bool bridge_health_command(CommandCall& call, const WindowServices& services) {
    reply_from_task(call, [&local = services.local, app = call.app, cell = services.port_problem] {
        // The cell may still be empty if setup_hook has not set it, which becomes "" below.
        auto port_problem = cell->get();
        auto bridge = published_bridge_state();
        // With no bridge state published, or no key set, the count is 0.
        const std::size_t keys = bridge && bridge->keys ? bridge->keys->size() : 0;
        return bridge_health(health_targets_from_environment(), app->app_data_dir(),
                             [&local] { return local_status_reply(local); }, port_problem ? *port_problem : "", keys);
    });
    return true;
}

bool restart_local_command(CommandCall& call, const WindowServices& services) {
    auto target = text_arg(call, "target");
    if (!target) return call.respond(std::unexpected(target.error())), true;
    // Runs on a thread because restart_job may block while it holds the lifecycle lock.
    reply_from_task(call, [&local = services.local, target = *target] { return restart_local_reply(local, target); });
    return true;
}

bool set_autostart_command(CommandCall& call, const WindowServices& services) {
    auto enabled = bool_arg(call, "enabled");
    if (!enabled) return call.respond(std::unexpected(enabled.error())), true;
    call.respond(set_autostart(*services.autostart, *enabled));
    return true;
}

bool autostart_state_command(CommandCall& call, const WindowServices& services) {
    call.respond(autostart_state(*services.autostart));
    return true;
}

bool incident_read_command(CommandCall& call, const WindowServices& services) {
    auto id = text_arg(call, "id");
    if (!id) return call.respond(std::unexpected(id.error())), true;
    // Incident reads and marks reply on the calling thread.
    call.respond(services.local.read_incident(*id));
    return true;
}

bool incident_mark_sent_command(CommandCall& call, const WindowServices& services) {
    auto id = text_arg(call, "id");
    if (!id) return call.respond(std::unexpected(id.error())), true;
    // remoteId may be any JSON value and is passed on unchanged.
    auto remote_id = any_arg(call, "remoteId");
    if (!remote_id) return call.respond(std::unexpected(remote_id.error())), true;
    call.respond(services.local.mark_incident_sent(*id, *remote_id));
    return true;
}

bool open_vantrel_web_command(CommandCall& call, const WindowServices& services) {
    call.respond(as_reply(open_in_browser(std::string(HOSTED_SITE), services.browser_opener)));
    return true;
}

bool sign_in_command(CommandCall& call, const WindowServices& services) {
    call.respond(as_reply(open_in_browser(std::string(SIGN_IN_PAGE), services.browser_opener)));
    return true;
}

struct Command {
    std::string_view name;
    Handler handler;
};

// Each of the 15 names appears once, so the first match in the linear scan is the only one.
constexpr Command COMMANDS[] = {
    {"list_dir", list_dir_command},
    {"app_info", app_info_command},
    {"read_file", read_file_command},
    {"write_file", write_file_command_call},
    {"cache_root", cache_root_command},
    {"mcp_status", mcp_status_command},
    {"local_status", local_status_command},
    {"bridge_health", bridge_health_command},
    {"set_autostart", set_autostart_command},
    {"incident_read", incident_read_command},
    {"restart_local", restart_local_command},
    {"autostart_state", autostart_state_command},
    {"open_vantrel_web", open_vantrel_web_command},
    {"incident_mark_sent", incident_mark_sent_command},
    {"sign_in_to_vantrel", sign_in_command},
};

}  // namespace

// Every handler returns true, so false here always means no command has that name.
bool invoke_handler(CommandCall& call, const WindowServices& services) {
    for (const auto& command : COMMANDS)
        if (command.name == call.name) return command.handler(call, services);
    return false;
}

CommandReply list_dir(const std::string& path) {
    // The listing stops at LIST_DIR_LIMIT entries. TOO_LARGE gets its own message; a success is an
    // array of entry names only.
    auto entries = system_file_system().list_folder_up_to(path_from_utf8(path), LIST_DIR_LIMIT);
    if (!entries) {
        if (entries.error() == TOO_LARGE)
            return std::unexpected("the folder holds more than " + std::to_string(LIST_DIR_LIMIT) + " entries");
        return std::unexpected(file_error_text(entries.error()));
    }
    nlohmann::json reply = nlohmann::json::array();
    for (const auto& entry : *entries) reply.push_back(path_text(entry.name));
    return reply;
}

CommandReply read_file(const std::string& path) {
    // Reads at most READ_FILE_LIMIT bytes of a regular file, with TOO_LARGE reported as its own
    // message.
    auto content = read_regular_file_up_to(path_from_utf8(path), READ_FILE_LIMIT);
    if (!content) {
        if (content.error() == TOO_LARGE)
            return std::unexpected("the file is larger than " + std::to_string(READ_FILE_LIMIT) + " bytes");
        return std::unexpected(file_error_text(content.error()));
    }
    // The content becomes a JSON string, so bytes that are not valid UTF-8 (a binary file) are
    // refused.
    if (!is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return nlohmann::json(std::move(*content));
}

std::expected<std::string, std::string> open_in_browser(const std::string& address, const std::string& opener) {
    // argv is the opener followed by the address, and both output streams go to null.
    auto child = start_process(ProcessSpec{{opener, address}, std::nullopt, {}, {}}, StreamTarget::null(),
                               StreamTarget::null());
    if (!child) {
        std::string text = "could NOT open " + address + " in the default browser (" + opener +
                           " failed to start: " + child.error() + ") — open it by hand";
        bridge_log(text);
        return std::unexpected(text);
    }
    // The child is moved into a shared_ptr so the thread's lambda can share ownership of it.
    auto waited = std::make_shared<ChildProcess>(std::move(*child));
    // The opener is waited for so that it leaves no zombie; what it answers is not looked at.
    // Without the thread the handle is dropped, which reaps the child in the background.
    (void)start_background_thread("qv-open-web", [waited] { (void)waited->wait(); });
    bridge_log("opened " + address + " in the default browser via " + opener);
    // Success means only that the opener started; the reply is the address it was given.
    return address;
}

}  // namespace vantrel
