// The window shell as the rest of the program sees it: something that, once built, runs an
// event loop on the main thread, calls the setup step once when it is ready, hands the page's
// command calls to the program's dispatcher, reports its run events, and ends with an exit
// code. Two implementations sit behind this one interface: the GTK/WebKitGTK window
// (window_shell.h) and the headless shell for a machine without a display.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"

namespace vantrel {

// The shell's application handle: what later steps (commands, dialogs, the folder picker, the
// give-up flow) use to reach the window, the page and the shell's runtime. Shared across
// threads; every operation may be called from any thread unless it says otherwise.
class AppHandle {
public:
    explicit AppHandle(std::string identifier = std::string(APP_IDENTIFIER)) : identifier_(std::move(identifier)) {}
    virtual ~AppHandle() = default;

    // Whether a window with this label exists (the headless shell has none).
    virtual bool has_window(const std::string& label) const = 0;

    // Sends an event to the page of window "main"; it reaches the handlers the page subscribed
    // with listen() as {event, payload}. Dropped when there is no page.
    virtual void emit(const std::string& event, const nlohmann::json& payload);

    // Runs the task, work that may block (network, child processes, the local tier), on a
    // background thread of its own (program/background_thread.h), never on the UI thread. Tasks
    // may run side by side. The error says why the thread could not start; the task has not run.
    virtual std::expected<void, std::string> spawn(std::function<void()> task);

    // The shell's per-application folders: the cache folder (the user's cache root joined with
    // the identifier) and the data folder (the user's data root joined with the identifier).
    // Neither is created; the error is "unknown path" when the root cannot be worked out.
    std::expected<std::filesystem::path, std::string> app_cache_dir() const;
    std::expected<std::filesystem::path, std::string> app_data_dir() const;

    const std::string& identifier() const { return identifier_; }

private:
    std::string identifier_;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// The reply of a window command: a JSON value, or the error text that rejects the page's promise.
using CommandReply = std::expected<nlohmann::json, std::string>;

// One command call from the page, as the shell delivers it to the dispatcher on the UI thread.
struct CommandCall {
    std::string name;
    nlohmann::json args;  // what the page passed; the commands read their arguments by key
    std::shared_ptr<AppHandle> app;
    // Delivers the reply; call it exactly once, from any thread (the shell hands it to the page
    // on the UI thread). A call dropped without a reply rejects the page's promise.
    std::function<void(CommandReply)> respond;
};

struct ShellHooks {
    // Runs once, on the main thread, when the shell is ready (the window exists by then).
    std::function<void(std::shared_ptr<AppHandle>)> setup;
    // Every run event, on the main thread.
    std::function<void(RunEvent)> on_run_event;
    // Each command call of the page, on the main thread; false when the name is no command, and
    // the shell then rejects the call with its own "command ... not found".
    std::function<bool(CommandCall&)> invoke;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop on the calling (main) thread until the shell ends; the exit code.
    virtual int run(ShellHooks hooks) = 0;
};

// The shell without a window system: ready at once, ends on a termination request (signals.h).
std::unique_ptr<Shell> make_headless_shell(AppContext context);

}  // namespace vantrel
