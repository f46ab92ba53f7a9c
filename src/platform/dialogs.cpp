/*
 * The fallback dialog writes a "[dialog]" line, the title, then the text to standard error, and
 * always answers Cancel.
 */
#include "platform/dialogs.h"

#include "platform/stderr.h"

namespace vantrel {

DialogAnswer message_dialog_on_stderr(std::string_view title, std::string_view text) {
    std::string shown = "[dialog] ";
    shown.append(title).append("\n").append(text).append("\n");
    write_stderr(shown);
    return DialogAnswer::cancel();
}

}  // namespace vantrel
