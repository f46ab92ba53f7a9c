// The folder picker of POST /v1/fs/pick: the native chooser, run where GTK lives. With a shell
// that has windows it runs on the shell's UI thread, with the shell's main window brought to the
// front and owning the chooser; without one (bridge-only mode, the headless shell, or before the
// shell is ready) on the platform's own GTK thread with no owner. Only one chooser is open at a
// time: a second caller waits for the first. Blocks its caller until the user answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ui_shell.h"

namespace vantrel {

// The chosen folder's path as text (ill-formed UTF-8 as U+FFFD), or nothing when the user
// cancels, no display is named, or the chooser cannot open.
std::optional<std::string> pick_folder_dialog(std::string_view title);

// Shows the chooser with its title, owned by the native window (or none when null). Called on
// the GTK thread.
using FolderChooser = std::function<std::optional<std::string>(std::string_view title, void* owner)>;

// The steps around the chooser with the shell's "main" window: show it, unminimize it, keep it
// on top and focus it, let it own the chooser, then take it off the top again, ignoring every
// failure of those requests. Without that window the chooser runs alone. Runs on the shell's UI
// thread; nothing when the job cannot run there.
std::optional<std::string> pick_with_shell(UiAppHandle& app, std::string_view title, const FolderChooser& chooser);

}  // namespace vantrel
