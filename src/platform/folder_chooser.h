// The native folder chooser (GTK on Linux). It blocks its caller until the user answers. The
// window shell decides where it runs (shell/folder_picker.h); this is only the dialog itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Shows the chooser with its title, owned by the native window `owner` (a GtkWindow*, or none
// when null), and returns the chosen folder's path as text (ill-formed UTF-8 as U+FFFD), or
// nothing on cancel. Must run on the thread that owns the window system.
std::optional<std::string> run_folder_chooser(std::string_view title, void* owner);

// The chooser with no window of ours around it, on the platform's own GTK thread
// (platform/gtk_thread.h). Nothing when no display is named, GTK cannot start on it, or the
// display goes away while the chooser is open. Safe from any thread but that GTK thread.
std::optional<std::string> choose_folder_alone(std::string_view title);

}  // namespace vantrel
