// The window module's entry: the table of its GTK implementations (see window_module.h).
#include "shell/window_module.h"

#include "platform/folder_chooser.h"
#include "shell/window_shell.h"

extern "C" [[gnu::visibility("default")]] const vantrel::WindowModule* vantrel_window_module() {
    static const vantrel::WindowModule table{
        vantrel::make_gtk_window_shell,
        vantrel::native_message_dialog,
        vantrel::run_folder_chooser,
        vantrel::choose_folder_alone,
    };
    return &table;
}
