/*
 * Runs the shell for a machine without a display. run reports Ready and calls setup with a handle
 * that has no windows. It then blocks the main thread until a termination request arrives, reports
 * ExitRequested and Exit, and returns 0. The signal handler and run share a Requested record
 * through a shared pointer, so the handler can reach it whenever it fires.
 */
#include <condition_variable>
#include <mutex>

#include "log/bridge_log.h"
#include "platform/signals.h"
#include "shell/shell.h"

namespace vantrel {

namespace {

class HeadlessHandle : public AppHandle {
public:
    using AppHandle::AppHandle;
    bool has_window(const std::string&) const override { return false; }
};

class HeadlessShell : public Shell {
public:
    explicit HeadlessShell(AppContext context) : context_(std::move(context)) {}

    int run(ShellHooks hooks) override {
        // A request that arrived before this point has waited (main blocked them at its start)
        // and reaches the handler now; the exit step below then runs for it.
        auto requested = std::make_shared<Requested>();
        // Only this handler sets yes; when registration fails, nothing else ends the wait below.
        auto receiving = on_termination_request([requested](int) {
            std::lock_guard lock(requested->mutex);
            requested->yes = true;
            requested->changed.notify_all();
        });
        if (!receiving)
            bridge_log("cannot receive termination requests (" + receiving.error() +
                       ") — SIGINT or SIGTERM will end the program without stopping the local services");
        if (hooks.on_run_event) hooks.on_run_event(RunEvent::Ready);
        if (hooks.setup) hooks.setup(std::make_shared<HeadlessHandle>(context_.identifier));
        {
            std::unique_lock lock(requested->mutex);
            // The predicate covers spurious wakeups and a request that arrived before the wait
            // began.
            requested->changed.wait(lock, [&] { return requested->yes; });
        }
        if (hooks.on_run_event) {
            hooks.on_run_event(RunEvent::ExitRequested);
            hooks.on_run_event(RunEvent::Exit);
        }
        return 0;
    }

private:
    struct Requested {
        std::mutex mutex;
        std::condition_variable changed;
        bool yes = false;
    };

    AppContext context_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(AppContext context) {
    return std::make_unique<HeadlessShell>(std::move(context));
}

}  // namespace vantrel
