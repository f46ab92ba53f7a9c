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
        // Before any thread of the setup step starts, so that every thread inherits the mask
        // and the termination request reaches this loop.
        block_termination_signals();
        if (hooks.on_run_event) hooks.on_run_event(RunEvent::Ready);
        if (hooks.setup) hooks.setup(std::make_shared<HeadlessHandle>(context_.identifier));
        wait_for_termination_signal();
        if (hooks.on_run_event) {
            hooks.on_run_event(RunEvent::ExitRequested);
            hooks.on_run_event(RunEvent::Exit);
        }
        return 0;
    }

private:
    AppContext context_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(AppContext context) {
    return std::make_unique<HeadlessShell>(std::move(context));
}

}  // namespace vantrel
