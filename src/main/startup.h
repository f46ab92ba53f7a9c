// Start-up in both modes: the single-instance lock, then either the bridge alone on the main
// thread (QV_BRIDGE_ONLY) or the window shell, whose setup step claims the port and starts the
// bridge. run_main is the whole of main; it runs on the main thread.
#pragma once

#include <chrono>
#include <memory>

#include "main/window_commands.h"
#include "shell/shell.h"

namespace vantrel {

inline constexpr std::size_t APP_CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// How long the exit step waits for the file writes under way (a 128 MiB body written and flushed
// takes well under it on a local disk) before it stops them and removes their temporary files.
inline constexpr std::chrono::milliseconds EXIT_WRITES_LIMIT{3000};

// How long the children still running at exit (git, for one) get to end after they are asked to
// (git does at once, removing its lock files) before they are killed.
inline constexpr std::chrono::milliseconds EXIT_CHILDREN_GRACE{500};

// The process's exit code (0, 1, 2, 3, 4 or 101).
int run_main();

// The windowed setup step: claim the port, publish the application handle, start the local
// tier's bring-up (unless another copy holds the port), serve the bridge when the port was
// bound, reconcile start at login. Runs once on the main thread when the shell is ready.
void setup_hook(std::shared_ptr<AppHandle> app, const WindowServices& services);

// The shell's run-event callback: on exit, stops the sidecar and then the database, logging
// each outcome, lets the file writes under way end (EXIT_WRITES_LIMIT) and ends the children
// still running that the program waits for (EXIT_CHILDREN_GRACE); other events are ignored.
void stop_on_exit(RunEvent event, const WindowServices& services);

}  // namespace vantrel
