// What a shell with a window system offers beyond AppHandle: its UI thread, which owns the
// window system (GTK), and its windows. Native dialogs of other parts (the folder chooser) run
// on that thread, over the shell's window. The headless shell is no UiAppHandle.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace vantrel {

// One window of the shell. Its operations are called on the shell's UI thread; each may fail,
// and callers that do not care ignore the failure.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    // The native window (a GtkWindow* with GTK) that owns dialogs shown over it.
    virtual std::expected<void*, std::string> native_handle() = 0;
};

class UiAppHandle : public AppHandle {
public:
    using AppHandle::AppHandle;
    // Runs the job on the UI thread and waits for it; false when it could not run (the shell is
    // ending). Must not be called from the UI thread itself.
    virtual bool run_on_ui_thread(std::function<void()> job) = 0;
    // The window with this label, or null. Called on the UI thread.
    virtual std::shared_ptr<ShellWindow> window(const std::string& label) = 0;
};

}  // namespace vantrel
