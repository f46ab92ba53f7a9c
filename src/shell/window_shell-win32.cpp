#include "shell/window_shell.h"

namespace vantrel {

// The status window needs WebView2, whose SDK and runtime this build does without: the program
// runs its windowed mode without the window (local tier, dialogs, start at login, bridge), as it
// does on a desktop without a display.
std::unique_ptr<Shell> make_window_shell(AppContext) { return nullptr; }

}  // namespace vantrel
