// Native message dialogs. The call blocks its caller until the user answers; the dialog runs on
// a thread of its own. Without a window system (the headless build) the title and text go to
// standard error and the answer is Dismissed.
#pragma once

#include <string_view>

namespace vantrel {

enum class DialogLevel { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class DialogAnswer { Ok, Cancel, Yes, No, Dismissed };

DialogAnswer show_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                 DialogButtons buttons);

}  // namespace vantrel
