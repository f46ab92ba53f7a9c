#include "main/startup.h"

#include <cstdlib>
#include <thread>

#include "bridge/bridge_server.h"
#include "local/lifecycle.h"
#include "local/sidecar_supervision.h"
#include "log/bridge_log.h"
#include "log/panic.h"
#include "main/port_claim.h"
#include "pg/db_supervision.h"
#include "pg/instance_lock.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/stderr.h"
#include "platform/thread.h"
#include "shell/app_handle.h"
#include "shell/startup_dialogs.h"

namespace vantrel {

namespace {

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
    auto shell = make_headless_shell(std::move(context));
    return shell->run(ShellHooks{setup_hook, stop_on_exit});
}

}  // namespace

void setup_hook(std::shared_ptr<AppHandle> app) {
    auto claim = take_bridge_port();
    publish_app_handle(std::move(app));
    install_local_tier_event_handlers();
    // Another copy of the program on the port runs its own local tier: this one leaves it alone.
    if (!std::holds_alternative<PortAnotherInstance>(claim)) start_local_tier_bringup();
    if (auto* bound = std::get_if<PortBound>(&claim)) {
        std::thread([listener = std::move(bound->listener)]() mutable {
            // The window goes on without a bridge whatever happens here, a runtime that
            // cannot be built (no threads left) included.
            std::expected<void, std::string> served;
            try {
                served = serve_bridge(std::move(listener));
            } catch (const std::exception& e) {
                served = std::unexpected(std::string("bridge serve failed: ") + e.what());
            }
            if (!served) bridge_log("run error: " + served.error());
        }).detach();
    }
}

void stop_on_exit(RunEvent event) {
    if (event != RunEvent::Exit) return;
    // From here on no bring-up or restart starts a child, so the stops below leave none running.
    settle_local_tier_for_exit();
    // The sidecar first: it works on the database.
    if (auto sidecar = stop_sidecar()) bridge_log("exit: " + *sidecar);
    else bridge_log("exit: FAILED to stop the sidecar — " + sidecar.error());
    if (auto database = stop_database()) bridge_log("exit: " + *database);
    else bridge_log("exit: FAILED to stop the database — " + database.error());
}

int run_main() {
    install_panic_hook();
    bridge_log("bridge process starting (v" VANTREL_VERSION ") — log at " + bridge_log_path().string());
    bool bridge_only = env_text("QV_BRIDGE_ONLY").has_value();

    auto lock = take_instance_lock();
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

    if (bridge_only) return run_bridge_only();
    int code = run_windowed();
    // The bridge's detached thread may still be serving: end without running destructors.
    exit_process_now(code);
}

}  // namespace vantrel
