#include "platform/dialogs.h"

#include <unistd.h>

#include <string>

namespace vantrel {

DialogAnswer show_message_dialog(DialogLevel, std::string_view title, std::string_view text, DialogButtons) {
    std::string shown = "[dialog] ";
    shown.append(title).append("\n").append(text).append("\n");
    std::string_view rest = shown;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return DialogAnswer::Dismissed;
}

}  // namespace vantrel
