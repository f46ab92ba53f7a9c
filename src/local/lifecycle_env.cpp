/*
 * Binds each virtual operation of the lifecycle's environment to the program's real database,
 * sidecar, incident, dialog and window functions, so the lifecycle and its give-up flow reach them
 * only through this object and tests can override any one of them. Most methods forward straight
 * to a free function of the same name or to the database supervision. The window-facing ones look
 * up the published app handle and do nothing when there is none. real_lifecycle_env hands out one
 * function-local static instance, built on its first call.
 */
#include "local/lifecycle_env.h"

#include "local/http_get_json.h"
#include "local/incident_capture.h"
#include "local/local_status.h"
#include "pg/cluster.h"
#include "pg/cluster_files.h"
#include "pg/db_supervision.h"
#include "platform/process_tree.h"
#include "program/backend_contract.h"
#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/ui_shell.h"

namespace vantrel {

namespace {

// Event name the page receives from review_report, carrying the id of the report to show or null.
constexpr std::string_view INCIDENT_EVENT = "local-incident";
// While a restart waits for the lifecycle lock: {"waiting": true}, then {"waiting": false} once
// it has the lock.
constexpr std::string_view RESTART_WAITING_EVENT = "local-restart-waiting";

}  // namespace

// The stop reason is passed through so that a database start in progress can end early once the
// lifecycle is told to stop; the result is then nothing, as when the database never came up.
std::optional<std::string> LifecycleEnv::start_database(const StopReason& stop) {
    return vantrel::start_database(stop);
}

std::expected<std::string, std::string> LifecycleEnv::stop_database() { return vantrel::stop_database(); }

// A full restart calls this between the database's stop and its next start, so that a supervision
// that gave up runs again.
void LifecycleEnv::reset_database_supervision() { db_supervision().reset_after_give_up(); }

std::optional<std::string> LifecycleEnv::database_last_exit() { return db_supervision().last_exit(); }

std::uint32_t LifecycleEnv::database_restarts() { return db_supervision().restarts(); }

// Waits on the shared clock, so a test's fake clock drives the polling; the database name that
// must answer is fixed here.
std::expected<std::chrono::milliseconds, std::string> LifecycleEnv::wait_until_accepting(std::uint16_t port,
                                                                                         const StopReason& stop) {
    return vantrel::wait_until_accepting(clock(), port, "vantrel", stop);
}

// The pid the database watch currently waits on, or nothing when no watch runs; the recovery check
// records it to know when its server has gone.
std::optional<std::uint32_t> LifecycleEnv::database_server_pid() { return db_watch_pid(); }

// Killed, a server is gone at once, though its watch still names it until it has started the
// next one; a watch that restarted it or ended names another pid or none.
bool LifecycleEnv::database_server_runs(std::uint32_t pid) { return db_watch_pid() == pid && process_running(pid); }

std::expected<void, std::string> LifecycleEnv::launch_sidecar(std::optional<std::string> database_url) {
    return vantrel::launch_sidecar(std::move(database_url));
}

std::expected<std::string, std::string> LifecycleEnv::stop_sidecar() { return vantrel::stop_sidecar(); }

std::expected<void, std::string> LifecycleEnv::restart_sidecar(SidecarSupervision::UrlChoice url) {
    return vantrel::restart_sidecar(std::move(url));
}

// The recovery check reads db_live from this reply; a failed request comes back as the error
// string.
std::expected<nlohmann::json, std::string> LifecycleEnv::sidecar_health() {
    return http_get_json(SIDECAR_PORT, SIDECAR_HEALTH_PATH, SIDECAR_HEALTH_TIMEOUT);
}

nlohmann::json LifecycleEnv::build_local_status(bool lifecycle_busy) {
    return vantrel::build_local_status(lifecycle_busy);
}

// Only the request's fields, the status and the sidecar version go into the report, together with
// the database log's path; the filtering happens in the incident capture.
std::expected<SavedIncident, std::string> LifecycleEnv::save_incident(const GiveUpRequest& request,
                                                                      const std::optional<std::string>& sidecar_version,
                                                                      const nlohmann::json& status) {
    return save_redacted_incident(request.component, request.reason, request.last_exit, request.restarts, status,
                                  sidecar_version, pg_log_path());
}

std::expected<void, std::string> LifecycleEnv::append_incident_followup(const std::string& incident_id,
                                                                       const GiveUpRequest& request) {
    return append_redacted_followup(incident_id, request.component, request.reason, request.last_exit,
                                    request.restarts);
}

GiveUpChoice LifecycleEnv::ask_give_up_choice(const std::string& body) { return vantrel::ask_give_up_choice(body); }

void LifecycleEnv::show_error_dialog(const std::string& title, const std::string& text) {
    (void)show_message_dialog(DialogLevel::Error, title, text, DialogButtons::ok());
}

void LifecycleEnv::review_report(const std::optional<std::string>& incident_id) {
    auto app = published_app_handle();
    // No published app means no window and no page, so nothing is shown and no event is sent.
    if (!app) return;
    // Only a UI handle can show the window; any other handle still gets the event below.
    if (auto* ui = dynamic_cast<UiAppHandle*>(app.get())) {
        // Each step's failure is ignored: the event below still tells the page which report.
        (void)ui->run_on_ui_thread([ui] {
            // A missing main window skips the show, restore and focus steps but not the event.
            auto window = ui->window(std::string(MAIN_WINDOW));
            if (!window) return;
            (void)window->show();
            (void)window->unminimize();
            (void)window->set_focus();
        });
    }
    // A missing id is sent as an explicit JSON null, so the key is always present.
    app->emit(std::string(INCIDENT_EVENT),
              nlohmann::json{{"id", incident_id ? nlohmann::json(*incident_id) : nlohmann::json(nullptr)}});
}

void LifecycleEnv::tell_window_restart_waits(bool waiting) {
    // Without a published app there is no page to tell, and the event is simply dropped.
    if (auto app = published_app_handle()) app->emit(std::string(RESTART_WAITING_EVENT), {{"waiting", waiting}});
}

// The process's real clock and thread starter; test environments override this to fake time,
// sleeps and thread starts.
ClockAndThreads& LifecycleEnv::clock() { return real_clock_and_threads(); }

// A function-local static: built once, on first call, with thread-safe initialisation, and never
// destroyed before exit.
LifecycleEnv& real_lifecycle_env() {
    static LifecycleEnv env;
    return env;
}

}  // namespace vantrel
