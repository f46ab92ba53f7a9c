/*
 * Shows the two refused-start dialogs, each with a single Ok button; the answer is not used.
 */
#include "shell/startup_dialogs.h"

#include <string>

#include "platform/dialogs.h"

namespace vantrel {

void show_already_running_dialog() {
    show_message_dialog(DialogLevel::Info, "Vantrel",
                        "Vantrel is already running. Use the Vantrel window that is already open — this copy will close.",
                        DialogButtons::Ok);
}

void show_cannot_start_dialog(std::string_view detail) {
    std::string text =
        "Vantrel could not check whether another copy is already running, so it will not start its local "
        "database.\n\n";
    // The detail sits between the fixed opening and closing sentences, with blank lines around it.
    text.append(detail).append("\n\nThis copy will close.");
    show_message_dialog(DialogLevel::Error, "Vantrel cannot start", text, DialogButtons::Ok);
}

}  // namespace vantrel
