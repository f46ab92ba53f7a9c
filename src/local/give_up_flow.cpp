/*
 * Runs the flow that follows when supervision of a local component gives up: save an incident
 * report, ask the user a three-way question, and act on the answer. slot_, guarded by slot_mutex_,
 * marks a flow in progress and, once the report is saved, carries its incident id. A second
 * give-up that arrives while the slot is filled is appended to that incident and opens no new
 * dialog. asking_ and the condition variable answered_ let other threads wait in
 * wait_until_answered until the question is answered or their limit runs out.
 */
#include "local/give_up_flow.h"

#include "log/bridge_log.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

constexpr std::string_view RESTART_FAILED_TITLE = "Vantrel could not restart local services";

}  // namespace

// Only "db" gets the database label; any other component string is labeled as the sidecar.
std::string component_label(std::string_view component) {
    return component == "db" ? "local database" : "local backend (sidecar)";
}

// The body names the component, the reason and, if known, the last exit, then either the saved
// report's path or why saving failed.
std::string give_up_body(const GiveUpRequest& request, const std::expected<SavedIncident, std::string>& saved) {
    std::string body = "Vantrel stopped restarting its " + component_label(request.component) + ".\n\nWhy: " +
                       request.reason + ".";
    if (request.last_exit) body += "\nLast exit: " + *request.last_exit + ".";
    body += "\n\n";
    if (saved) {
        body += "An error report was saved on this computer:\n" + path_text(saved->path) + "\nNothing has been sent.";
    } else {
        body += "The error report could NOT be saved: " + saved.error();
    }
    body +=
        "\n\nRestart local services: stop and start the local database and backend again.\nReview report: open the "
        "Vantrel window to read the report and choose whether to send it.";
    return body;
}

std::optional<OpenDialog> GiveUpFlow::open_dialog() const {
    std::lock_guard lock(slot_mutex_);
    return slot_;
}

void GiveUpFlow::set_open_dialog(std::optional<OpenDialog> value) {
    std::lock_guard lock(slot_mutex_);
    slot_ = std::move(value);
}

void GiveUpFlow::set_asking(bool asking) {
    std::lock_guard lock(slot_mutex_);
    asking_ = asking;
    answered_.notify_all();
}

void GiveUpFlow::wait_until_answered(std::chrono::milliseconds limit) const {
    std::unique_lock lock(slot_mutex_);
    // The predicate returns at once when no question is open and guards against spurious wakeups;
    // on timeout it returns with the question still open.
    answered_.wait_for(lock, limit, [this] { return !asking_; });
}

GiveUpChoice GiveUpFlow::ask(const std::string& body) {
    set_asking(true);
    // The destructor clears asking_ and wakes the waiters however ask_give_up_choice ends,
    // including by an exception.
    struct Answered {
        GiveUpFlow& flow;
        ~Answered() { flow.set_asking(false); }
    } answered{*this};
    GiveUpChoice choice = env_.ask_give_up_choice(body);
    switch (choice) {
        case GiveUpChoice::RestartLocalServices: bridge_log("local: the user chose Restart local services"); break;
        case GiveUpChoice::ReviewReport: bridge_log("local: the user chose Review report"); break;
        case GiveUpChoice::Dismissed: bridge_log("local: the give-up dialog was dismissed"); break;
    }
    return choice;
}

bool GiveUpFlow::fold_into_open_dialog(const GiveUpRequest& request) {
    // Held through the append, so that the question's flow cannot end and a new one begin in
    // between: the follow-up lands in the report whose question is still open.
    std::lock_guard lock(slot_mutex_);
    // An empty slot is claimed here with no incident id, and false tells handle to run the flow
    // itself.
    if (!slot_) {
        slot_ = OpenDialog{};
        return false;
    }
    std::string note;
    // No incident id means the report has not been saved for this flow, so there is nothing to
    // append to.
    if (!slot_->incident_id) {
        note = "the open dialog's report is still being written";
    } else {
        const auto& id = *slot_->incident_id;
        auto appended = env_.append_incident_followup(id, request);
        note = appended ? "appended to the open incident " + id
                        : "could NOT be appended to incident " + id + " (" + appended.error() + ")";
    }
    bridge_log("local: " + component_label(request.component) + " supervision GAVE UP (" + request.reason +
               ") while a give-up dialog is already open —                  no second dialog; " + note);
    return true;
}

void GiveUpFlow::handle(const GiveUpRequest& request) {
    if (fold_into_open_dialog(request)) return;
    // The slot is ours from here on; it is emptied however this flow ends.
    struct ClearOpenDialog {
        GiveUpFlow& flow;
        ~ClearOpenDialog() { flow.set_open_dialog(std::nullopt); }
    } clear{*this};
    ask_and_act(request);
}

void GiveUpFlow::ask_and_act(const GiveUpRequest& request) {
    std::optional<std::string> sidecar_version;
    // The version is used only when the health reply is an object with a string "version";
    // otherwise it stays empty.
    if (auto health = env_.sidecar_health(); health && health->is_object()) {
        if (auto it = health->find("version"); it != health->end() && it->is_string())
            sidecar_version = it->get<std::string>();
    }
    // lifecycle_busy_ may be empty, and then false is passed.
    auto status = env_.build_local_status(lifecycle_busy_ && lifecycle_busy_());
    auto saved = env_.save_incident(request, sidecar_version, status);
    // With the id in the slot, later give-ups can append to this report; if saving failed, the
    // slot keeps no id.
    if (saved) set_open_dialog(OpenDialog{saved->id});
    else bridge_log("local: could not write the incident report: " + saved.error());

    auto body = give_up_body(request, saved);
    bridge_log("local: " + component_label(request.component) + " supervision GAVE UP — asking a human");
    switch (ask(body)) {
        case GiveUpChoice::RestartLocalServices: {
            // A failed restart is shown to the user in an error dialog under a fixed title.
            auto restarted = restart_all_();
            if (!restarted) env_.show_error_dialog(std::string(RESTART_FAILED_TITLE), restarted.error());
            break;
        }
        case GiveUpChoice::ReviewReport:
            // When the report could not be saved, review_report gets no id.
            env_.review_report(saved ? std::optional<std::string>(saved->id) : std::nullopt);
            break;
        case GiveUpChoice::Dismissed: break;
    }
}

}  // namespace vantrel
