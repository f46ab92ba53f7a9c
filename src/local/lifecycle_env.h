// What the local tier's lifecycle (lifecycle.h) and its give-up flow (give_up_flow.h) work with:
// the operations of the two children (the database cluster and the sidecar), the status object
// and the incident reports, the questions to the user and the window, threads and time. The
// program's own is real_lifecycle_env(); tests replace parts of it.
//
// Threads: every operation may block and is called from the lifecycle's own threads (the
// bring-up, a restart on the blocking pool, qv-pg-restarted, qv-give-up), never from the window's
// event loop. The real operations keep no state of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "incident/incident_report.h"
#include "local/sidecar_supervision.h"
#include "pg/cluster.h"
#include "program/clock_and_threads.h"
#include "shell/message_dialogs.h"

namespace vantrel {

// One give-up of a child's supervision, as the give-up flow takes it.
struct GiveUpRequest {
    std::string component;  // "db" or "sidecar"
    std::string reason;
    std::optional<std::string> last_exit;
    std::uint32_t restarts = 0;
};

class LifecycleEnv {
public:
    virtual ~LifecycleEnv() = default;

    // The database: its bring-up (the address, or nothing when it did not become available or
    // was stopped), its orderly stop, the reset of its supervision after a give-up, its
    // supervision's last exit and restart count, the wait until the database "vantrel" answers
    // queries on the port (or the stop's reason), the pid of the server its watch waits on, and
    // whether the server of that pid still runs under the watch.
    virtual std::optional<std::string> start_database(const StopReason& stop);
    virtual std::expected<std::string, std::string> stop_database();
    virtual void reset_database_supervision();
    virtual std::optional<std::string> database_last_exit();
    virtual std::uint32_t database_restarts();
    virtual std::expected<std::chrono::milliseconds, std::string> wait_until_accepting(std::uint16_t port,
                                                                                       const StopReason& stop);
    virtual std::optional<std::uint32_t> database_server_pid();
    virtual bool database_server_runs(std::uint32_t pid);

    // The sidecar: launch, stop, restart, and its health reply (GET 127.0.0.1:8752/api/health
    // within 3 s).
    virtual std::expected<void, std::string> launch_sidecar(std::optional<std::string> database_url);
    virtual std::expected<std::string, std::string> stop_sidecar();
    virtual std::expected<void, std::string> restart_sidecar(SidecarSupervision::UrlChoice url);
    virtual std::expected<nlohmann::json, std::string> sidecar_health();

    // The LocalStatus object (build_local_status), with whether a bring-up or restart of the
    // local tier is on its way.
    virtual nlohmann::json build_local_status(bool lifecycle_busy);

    // A new incident report and a follow-up to an open one, their free texts and log tails
    // through the secret filter (incident_capture.h).
    virtual std::expected<SavedIncident, std::string> save_incident(const GiveUpRequest& request,
                                                                     const std::optional<std::string>& sidecar_version,
                                                                     const nlohmann::json& status);
    virtual std::expected<void, std::string> append_incident_followup(const std::string& incident_id,
                                                                      const GiveUpRequest& request);

    // The give-up question (blocks until answered); an Error dialog with one OK button (blocks
    // until closed); the window "main" shown, restored and focused, then the event
    // "local-incident" with {"id": the id or null} sent to its page. Each failure is ignored.
    virtual GiveUpChoice ask_give_up_choice(const std::string& body);
    virtual void show_error_dialog(const std::string& title, const std::string& text);
    virtual void review_report(const std::optional<std::string>& incident_id);
    // The event "local-restart-waiting" with {"waiting": ...} to the window's page, when there is
    // a window: a restart waits for the lifecycle lock, or no longer does.
    virtual void tell_window_restart_waits(bool waiting);

    // Time, waiting and background threads (real_clock_and_threads).
    virtual ClockAndThreads& clock();
};

LifecycleEnv& real_lifecycle_env();

}  // namespace vantrel
