// The give-up flow: when the supervision of the database or the sidecar gives up, save an
// incident report, ask the user (restart the local services, review the report, or dismiss) and
// do what they chose. While that question is open, further give-ups are folded into its report as
// follow-ups (or only logged while the report is still being written): there is never a second
// question. Every step is logged in a "local: " line.
//
// Threads: handle() runs on a thread of its own per give-up (qv-give-up) and blocks on the
// question and on the chosen restart. The open-dialog slot has its own lock, held only for short
// updates and, when a give-up is folded in, during the follow-up's file write; it is never held
// together with the lifecycle lock. The same lock guards whether the question waits for its
// answer, which the exit step waits on (wait_until_answered).
#pragma once

#include <chrono>
#include <condition_variable>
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
    // `lifecycle_busy`: whether a bring-up or restart of the local tier is on its way, for the
    // status that the report carries; empty: never.
    using LifecycleBusy = std::function<bool()>;

    GiveUpFlow(LifecycleEnv& env, RestartAll restart_all, LifecycleBusy lifecycle_busy = {})
        : env_(env), restart_all_(std::move(restart_all)), lifecycle_busy_(std::move(lifecycle_busy)) {}

    // One give-up, from its arrival to the end of the chosen action. The slot is empty again
    // afterwards, also when a step ends by an exception.
    void handle(const GiveUpRequest& request);

    // A copy of the slot.
    std::optional<OpenDialog> open_dialog() const;

    // The exit step's part: waits, at most `limit`, while the question waits for its answer.
    // Closing the window answers it (as dismissed); the flow then takes that answer and logs it
    // before the process ends. The action that an answer chose is not waited for.
    void wait_until_answered(std::chrono::milliseconds limit) const;

private:
    // Folds the give-up into the open question, when there is one; whether there was.
    bool fold_into_open_dialog(const GiveUpRequest& request);
    void ask_and_act(const GiveUpRequest& request);
    void set_open_dialog(std::optional<OpenDialog> value);
    // Asks the question and logs its answer, with asking_ set meanwhile.
    GiveUpChoice ask(const std::string& body);
    void set_asking(bool asking);

    LifecycleEnv& env_;
    RestartAll restart_all_;
    LifecycleBusy lifecycle_busy_;
    mutable std::mutex slot_mutex_;
    mutable std::condition_variable answered_;
    std::optional<OpenDialog> slot_;
    bool asking_ = false;  // the question is up and its answer not yet taken
};

// How long the exit step waits for the question's answer: closing the window answers it at
// once, so this only bounds a question that nothing closed (its dialog could not be reached).
inline constexpr std::chrono::seconds GIVE_UP_ANSWER_AT_EXIT{5};

}  // namespace vantrel
