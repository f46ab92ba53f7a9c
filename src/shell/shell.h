// The window shell as the rest of the program sees it: something that, once built, runs an
// event loop on the main thread, calls the setup step once when it is ready, reports its run
// events, and ends with an exit code. The headless implementation stands in until the GTK
// window exists; both sit behind this one interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vantrel {

// The shell's application handle: what later steps (dialogs, the folder picker) use to reach
// the window. Immutable once made; shared across threads.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Whether a window with this label exists (the headless shell has none).
    virtual bool has_window(const std::string& label) const = 0;

    // Sends an event to the page of window "main"; dropped when there is no page.
    virtual void emit(const std::string& /*event*/, const nlohmann::json& /*payload*/) {}
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Configuration built into the program: identity and the main window.
struct AppContext {
    std::string product_name = "Vantrel";
    std::string identifier = "app.vantrel.bridge";
    std::string window_label = "main";
    std::string window_title = "Vantrel — Local Bridge";
};

struct ShellHooks {
    // Runs once, on the main thread, when the shell is ready.
    std::function<void(std::shared_ptr<AppHandle>)> setup;
    // Every run event, on the main thread.
    std::function<void(RunEvent)> on_run_event;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Runs the event loop on the calling (main) thread until the shell ends; the exit code.
    virtual int run(ShellHooks hooks) = 0;
};

// The shell without a window system: ready at once, ends on SIGINT or SIGTERM.
std::unique_ptr<Shell> make_headless_shell(AppContext context);

// The configuration built into the program.
AppContext build_app_context();

}  // namespace vantrel
