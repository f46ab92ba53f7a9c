// The window shell's application handle, as the rest of the program sees it, and the
// process-wide set-once cell that publishes it. The shell sets the cell once when it is ready
// (windowed mode only); readers take it without waiting and cope with its absence (bridge-only
// mode, or before the shell is ready).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel {

// One window of the shell. Its operations are called on the shell's UI thread (see
// AppHandle::run_on_ui_thread); each may fail, and callers that do not care ignore the failure.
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

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Runs the job on the shell's UI thread and waits for it to finish. False when the job could
    // not run (the shell is ending). Must not be called from the UI thread itself.
    virtual bool run_on_ui_thread(std::function<void()> job) = 0;
    // The window with this label, or null; called on the UI thread.
    virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
};

// Sets the cell once; a later call keeps the first value. Returns whether this call set it.
bool set_app_handle(std::shared_ptr<AppHandle> handle);

// The published handle, or null. Never blocks.
std::shared_ptr<AppHandle> app_handle();

}  // namespace vantrel
