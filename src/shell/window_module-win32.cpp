#include "shell/window_module.h"

#include "platform/folder_chooser.h"

namespace vantrel {

// The Win32 dialogs are the program's own: nothing to load. The status window needs WebView2,
// whose SDK and runtime this build does without: the program runs its windowed mode without the
// window (local tier, dialogs, start at login, bridge), as it does on a desktop without a display.
const WindowModule* window_module() {
    static const WindowModule table{
        [](AppContext) -> std::unique_ptr<Shell> { return nullptr; },
        native_message_dialog,
        run_folder_chooser,
        choose_folder_alone,
    };
    return &table;
}

}  // namespace vantrel
