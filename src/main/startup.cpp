#include "main/startup.h"

#include <cstdlib>

#include "bridge/bridge_server.h"
#include "bridge/bridge_state.h"
#include "incident/incident_report.h"
#include "local/http_get_json.h"
#include "local/lifecycle.h"
#include "local/local_status.h"
#include "local/sidecar_supervision.h"
#include "log/bridge_log.h"
#include "log/panic.h"
#include "main/autostart_commands.h"
#include "main/port_claim.h"
#include "pg/db_supervision.h"
#include "platform/child_keeper.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/signals.h"
#include "platform/stderr.h"
#include "platform/thread.h"
#include "program/background_thread.h"
#include "program/instance_lock.h"
#include "shell/app_handle.h"
#include "shell/message_dialogs.h"
#include "shell/window_shell.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

// The writes into granted folders under way when the program is asked to end: they finish, or
// their temporary files are removed, before the process ends (platform/file_publish.h). No new
// one starts once the exit step has begun.
void close_file_writes() {
    if (auto state = published_bridge_state()) state->file_writes.close();
}

void finish_file_writes() {
    auto state = published_bridge_state();
    if (!state) return;
    if (auto cut = state->file_writes.finish(EXIT_WRITES_LIMIT); cut > 0)
        bridge_log("exit: " + std::to_string(cut) + " file write(s) still under way after " +
                   std::to_string(EXIT_WRITES_LIMIT.count()) + " ms — stopped, their temporary files removed");
}

// The children that the program waits for and that still run (git fetching from a remote that
// does not answer): they end, with every process they started, and none starts after.
void end_children_at_exit() {
    const auto programs = end_waited_children(EXIT_CHILDREN_GRACE);
    if (programs.empty()) return;
    std::string names;
    for (const auto& program : programs) names += (names.empty() ? "" : ", ") + program;
    bridge_log("exit: ended what was still running, with every process it started: " + names);
}

// A fatal error on the main thread ends the process with the code of a failed main.
[[noreturn]] void fatal_exit(std::string_view message, std::source_location where = std::source_location::current()) {
    auto description = panic_description(message, where);
    bridge_log("PANIC: " + description);
    write_stderr("fatal error: " + description + "\n");
    exit_process_now(101);
}

int run_bridge_only() {
    auto claim = take_bridge_port();
    if (auto* bound = std::get_if<PortBound>(&claim)) {
        std::expected<void, std::string> served;
        try {
            served = serve_bridge(std::move(bound->listener));
        } catch (const std::exception& e) {
            fatal_exit(e.what());
        }
        if (!served) bridge_log("run error: " + served.error());
        return 0;
    }
    std::string reason = std::holds_alternative<PortAnotherInstance>(claim)
                             ? std::string("another Vantrel instance holds the port")
                             : std::get<PortFailed>(claim).reason;
    bridge_log("QV_BRIDGE_ONLY: cannot serve — " + reason);
    write_stderr("QV_BRIDGE_ONLY: cannot serve — " + reason + "\n");
    return 4;
}

int run_windowed() {
    AppContext context;
    auto built = run_on_thread_with_stack(APP_CONTEXT_STACK_BYTES, [&context] { context = build_app_context(); });
    if (!built) fatal_exit("unable to create thread with 8MiB stack: " + built.error());
    if (!*built) {
        write_stderr("Vantrel: building the application context failed; the window cannot start\n");
        return 101;
    }
    // Shared by every command call and the setup and exit steps for the rest of the process.
    auto services = std::make_shared<WindowServices>();
    services->local = unavailable_local_tier();
    services->local.install_event_handlers = install_local_tier_event_handlers;
    services->local.start_bring_up = start_local_tier_bringup;
    services->local.wait_for_give_up_answer = [] {
        local_lifecycle().give_up_flow().wait_until_answered(GIVE_UP_ANSWER_AT_EXIT);
    };
    services->local.settle_for_exit = settle_local_tier_for_exit;
    services->local.restart_job = [](const std::string& target) { return restart_job(target); };
    services->local.stop_sidecar = [] { return stop_sidecar(); };
    services->local.stop_database = [] { return stop_database(); };
    services->local.build_local_status = []() -> std::expected<nlohmann::json, std::string> {
        return build_local_status(local_tier_busy());
    };
    services->local.http_get_json = [](std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout) {
        return http_get_json(port, path, timeout);
    };
    services->local.read_incident = [](const std::string& id) { return read_incident(id); };
    services->local.mark_incident_sent = [](const std::string& id, const nlohmann::json& remote_id) {
        return mark_incident_sent(id, remote_id);
    };
    services->autostart = make_autostart(context.identifier, context.product_name);

    std::unique_ptr<Shell> shell = make_window_shell(context);
    if (!shell) {
        bridge_log("window: no display could be opened — running without a window (the bridge and the local "
                   "services run as usual)");
        shell = make_headless_shell(std::move(context));
    }
    return shell->run(ShellHooks{
        [services](std::shared_ptr<AppHandle> app) { setup_hook(std::move(app), *services); },
        [services](RunEvent event) { stop_on_exit(event, *services); },
        [services](CommandCall& call) { return invoke_handler(call, *services); },
    });
}

}  // namespace

void setup_hook(std::shared_ptr<AppHandle> app, const WindowServices& services) {
    auto claim = take_bridge_port();
    services.port_problem->set(std::make_shared<const std::string>(port_claim_problem(claim)));
    publish_app_handle(app);
    services.local.install_event_handlers();
    // Another copy of the program on the port runs its own local tier: this one leaves it alone.
    if (!std::holds_alternative<PortAnotherInstance>(claim) && services.local.start_bring_up)
        services.local.start_bring_up();
    if (auto* bound = std::get_if<PortBound>(&claim)) {
        // Shared, so that the work stays copyable; the thread is its only user.
        auto listener = std::make_shared<decltype(bound->listener)>(std::move(bound->listener));
        auto started = start_background_thread("qv-bridge", [listener] {
            // The window goes on without a bridge whatever happens here, a runtime that
            // cannot be built (no threads left) included.
            std::expected<void, std::string> served;
            try {
                served = serve_bridge(std::move(*listener));
            } catch (const std::exception& e) {
                served = std::unexpected(std::string("bridge serve failed: ") + e.what());
            }
            if (!served) bridge_log("run error: " + served.error());
        });
        if (!started) bridge_log("run error: cannot start the bridge's thread: " + started.error());
    }
    reconcile_autostart(*services.autostart);
}

void stop_on_exit(RunEvent event, const WindowServices& services) {
    if (event != RunEvent::Exit) return;
    // Writes under way go on while the local services stop; they are waited for at the end.
    close_file_writes();
    if (services.local.wait_for_give_up_answer) services.local.wait_for_give_up_answer();
    // From here on no bring-up or restart starts a child, and one in progress has ended (or is
    // not waited for beyond a few seconds), so the stops below leave none running.
    if (services.local.settle_for_exit) services.local.settle_for_exit();
    if (services.local.stop_sidecar) {
        if (auto stopped = services.local.stop_sidecar(); stopped) bridge_log("exit: " + *stopped);
        else bridge_log("exit: FAILED to stop the sidecar — " + stopped.error());
    }
    if (auto stopped = services.local.stop_database(); stopped) bridge_log("exit: " + *stopped);
    else bridge_log("exit: FAILED to stop the database — " + stopped.error());
    finish_file_writes();
    end_children_at_exit();
}

int run_main() {
    // Before any thread of ours exists (main.cpp did it already, before the libraries' own
    // threads): a termination request then waits for whoever runs the exit step, rather than
    // killing the process midway through its start-up.
    block_termination_signals();
    install_panic_hook();
    bridge_log("bridge process starting (v" VANTREL_VERSION ") — log at " + path_bytes(bridge_log_path()));
    bool bridge_only = env_text("QV_BRIDGE_ONLY").has_value();

    auto lock = take_instance_lock(real_clock_and_threads());
    // Only the window shell has an exit step; everywhere else a request ends the process at
    // once, the bridge's file writes under way finished first.
    if (bridge_only || !std::holds_alternative<LockHeld>(lock)) {
        auto end = [](int signal_number) {
            finish_file_writes();
            end_children_at_exit();
            end_by_signal(signal_number);
        };
        if (auto receiving = on_termination_request(end); !receiving)
            bridge_log("cannot receive termination requests: " + receiving.error());
    }
    if (auto* busy = std::get_if<LockBusy>(&lock)) {
        bridge_log("second launch refused: " + busy->detail + " — this copy starts nothing and exits");
        if (!bridge_only) {
            show_already_running_dialog();
            return 0;
        }
        write_stderr("Vantrel is already running (" + busy->detail +
                     "); QV_BRIDGE_ONLY refuses to start a second bridge.\n");
        return 2;
    }
    if (auto* undecided = std::get_if<LockUndecided>(&lock)) {
        bridge_log("cannot take the single-instance lock: " + undecided->detail + " — refusing to start");
        if (!bridge_only) {
            show_cannot_start_dialog(undecided->detail);
            return 1;
        }
        write_stderr("Vantrel cannot take the single-instance lock: " + undecided->detail + "\n");
        return 3;
    }
    // Held: the lock lives in this static until the process ends.
    static LockClaim held = std::move(lock);
    // Before the first child: from here on git and the other children that the program waits for
    // end with it, also when it is killed outright and no exit step runs.
    if (auto keeping = start_child_keeper(); !keeping)
        bridge_log("cannot start the child keeper (" + keeping.error() +
                   ") — a git still running when the program is killed outright may outlive it");

    if (bridge_only) return run_bridge_only();
    int code = run_windowed();
    // The bridge's detached thread may still be serving: end without running destructors.
    exit_process_now(code);
}

}  // namespace vantrel
