/*
 * Prints the dialog's title and text to standard error, and returns Dismissed without waiting for
 * any input.
 */
#include "platform/dialogs.h"

#include <string>

#include "platform/stderr.h"

namespace vantrel {

DialogAnswer show_message_dialog(DialogLevel, std::string_view title, std::string_view text, DialogButtons) {
    std::string shown = "[dialog] ";
    shown.append(title).append("\n").append(text).append("\n");
    write_stderr(shown);
    return DialogAnswer::Dismissed;
}

}  // namespace vantrel
