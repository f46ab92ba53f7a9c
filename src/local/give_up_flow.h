// The give-up flow: when the supervision of the database or the sidecar gives up, save an
// incident report, ask the user (restart the local services, review the report, or dismiss) and
// do what they chose. While that question is open, further give-ups are folded into its report as
// follow-ups (or only logged while the report is still being written): there is never a second
// question. Every step is logged in a "local: " line.
//
// Threads: handle() runs on a thread of its own per give-up (qv-give-up) and blocks on the
// question and on the chosen restart. The open-dialog slot has its own lock, held only for short
// updates and, when a give-up is folded in, during the follow-up's file write; it is never held
// together with the lifecycle lock.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/lifecycle_env.h"

namespace vantrel {

// "local database" for "db", "local backend (sidecar)" for anything else.
std::string component_label(std::string_view component);

// The question's body: which child stopped, why, its last exit, where the report is (or why it
// could not be saved), and what the two buttons do.
std::string give_up_body(const GiveUpRequest& request, const std::expected<SavedIncident, std::string>& saved);

// The open-dialog slot: none (no question open), open without an id (its report is being written,
// or could not be), open with the report's id.
struct OpenDialog {
    std::optional<std::string> incident_id;
    bool operator==(const OpenDialog&) const = default;
};

class GiveUpFlow {
public:
    // `restart_all`: the restart of local services with the target "all".
    using RestartAll = std::function<std::expected<void, std::string>()>;

    GiveUpFlow(LifecycleEnv& env, RestartAll restart_all) : env_(env), restart_all_(std::move(restart_all)) {}

    // One give-up, from its arrival to the end of the chosen action. The slot is empty again
    // afterwards, also when a step ends by an exception.
    void handle(const GiveUpRequest& request);

    // A copy of the slot.
    std::optional<OpenDialog> open_dialog() const;

private:
    // Folds the give-up into the open question, when there is one; whether there was.
    bool fold_into_open_dialog(const GiveUpRequest& request);
    void ask_and_act(const GiveUpRequest& request);
    void set_open_dialog(std::optional<OpenDialog> value);

    LifecycleEnv& env_;
    RestartAll restart_all_;
    mutable std::mutex slot_mutex_;
    std::optional<OpenDialog> slot_;
};

}  // namespace vantrel
