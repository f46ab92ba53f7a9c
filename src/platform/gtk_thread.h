// GTK may be used from one thread only. Without the window shell (bridge-only mode) that thread
// is ours: started on first use, it initialises GTK (leaving the process's locale alone) and runs
// GTK's main loop for the rest of the process. With the shell, GTK belongs to the shell's UI
// thread instead (AppHandle::run_on_ui_thread) and this one is never started.
#pragma once

#include <functional>

namespace vantrel {

// Whether a display is named at all (DISPLAY or WAYLAND_DISPLAY); without one GTK is not touched.
bool display_named();

// Runs the job on our GTK thread and waits for it. False, without running it, when no display is
// named, GTK cannot initialise on it, or the display connection was lost earlier (the process
// then goes on without GTK). Throws when the connection breaks while the job runs, or what the
// job threw. Safe from any thread except the GTK thread itself.
bool run_on_gtk_thread(std::function<void()> job);

}  // namespace vantrel
