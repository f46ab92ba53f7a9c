// GTK may be used from one thread only. With the window shell that thread is the main thread,
// which the shell hands to GTK (init_gtk_on_this_thread) and whose main loop it runs. Without
// it (bridge-only mode, the windowed program without a display, start-up dialogs before the
// shell exists) GTK gets a thread of its own, started on first use, that initialises GTK
// (leaving the process's locale alone) and runs GTK's main loop for the rest of the process.
// Either way run_on_gtk_thread reaches whichever thread owns GTK. This is the window module's
// code (shell/window_module.h): the rest of the program reaches GTK only through that module.
#pragma once

#include <functional>

#include "platform/display.h"

namespace vantrel {

// Initialises GTK on the calling thread, which from then on owns GTK and must run its main loop.
// False when no display is named, GTK cannot initialise on it, or GTK already belongs to
// another thread. Call at most once, before any run_on_gtk_thread.
bool init_gtk_on_this_thread();

// What to do, on the GTK thread, when the display connection breaks while GTK belongs to the
// main thread (the window is gone with it). The action must not return: the thread cannot go on
// with GTK. Without an action the thread stays parked for good and the rest of the process runs on.
void set_display_lost_action(std::function<void()> action);

// Whether the display connection broke; GTK is unusable from then on.
bool gtk_display_lost();

// Whether the caller is the thread that owns GTK.
bool on_gtk_thread();

// Runs the job on the GTK thread and waits for it (at once when the caller is that thread).
// False, without running it, when no display is named, GTK cannot initialise on it, or the
// display connection was lost earlier (the process then goes on without GTK). Throws when the
// connection breaks while the job runs, or what the job threw.
bool run_on_gtk_thread(std::function<void()> job);

// Queues the job for the GTK thread without waiting; false when GTK is not running (as above).
bool post_to_gtk_thread(std::function<void()> job);

}  // namespace vantrel
