// The window system's code as the rest of the program reaches it: the window shell, the native
// message dialogs and the folder chooser. On Linux it is a module of its own, vantrel-window.so
// beside the program (platform/program_module.h), the only code that links GTK and WebKitGTK: it
// is loaded the first time a run with a display needs a window or a dialog, so the bridge-only
// mode and a run without a display never map those libraries. On Windows the table holds the
// program's own Win32 dialogs and no window.
//
// The module links none of the program's code: what it calls of it (the bridge log, the
// termination requests, the application handle's base...) it finds in the executable, which
// exports exactly those symbols, read from the module when the program is linked
// (cmake/window_module_exports.cmake). So there is one bridge log, one signal thread and one set
// of process-wide cells, wherever the caller is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace vantrel {

inline constexpr std::string_view WINDOW_MODULE_FILE = "vantrel-window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "vantrel_window_module";

struct WindowModule {
    // The window shell, with GTK initialised on the calling (main) thread; null when the window
    // system cannot open the display (or, on Windows, where the window is left out).
    std::unique_ptr<Shell> (*make_window_shell)(AppContext context);
    // platform/dialogs.h's native_message_dialog.
    DialogAnswer (*message_dialog)(DialogLevel level, std::string_view title, std::string_view text,
                                   const DialogButtons& buttons, const DialogOwner& owner);
    // platform/folder_chooser.h's run_folder_chooser and choose_folder_alone.
    std::optional<std::string> (*run_folder_chooser)(std::string_view title, void* owner);
    std::optional<std::string> (*choose_folder_alone)(std::string_view title);
};

// The module's entry: `extern "C" const WindowModule* vantrel_window_module()`.
using WindowModuleEntry = const WindowModule* (*)();

// The table, loaded at the first call that finds a display named; null without a display, or
// when the module cannot be loaded, which the first such call says in the bridge log and on
// standard error with the system's reason (the program then goes on without a window, as it
// does without a display). Any thread.
const WindowModule* window_module();

}  // namespace vantrel
