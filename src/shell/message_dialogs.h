// The program's native message dialogs: the general show_message_dialog, the two dialogs of a
// refused start and the give-up question of the local tier. Each call shows one dialog on a
// thread of its own and blocks its caller until the user answers; several callers may each have
// a dialog open at once. While the shell's window "main" exists the dialog stands over it
// without holding it (the window keeps working), and closing the window answers the dialog as
// closed. Without a display the title and text go to standard error and the answer is Cancel.
// No state, no lock, nothing logged (but the window module's failure to load, window_module.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/dialogs.h"

namespace vantrel {

// The answer, or Cancel when the dialog was closed (also by closing the window "main"), could
// not be shown or failed.
DialogAnswer show_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                 const DialogButtons& buttons);

// Both return once the user has closed the dialog; the answer is not used.
void show_already_running_dialog();
void show_cannot_start_dialog(std::string_view detail);

enum class GiveUpChoice { RestartLocalServices, ReviewReport, Dismissed };

inline constexpr std::string_view GIVE_UP_TITLE = "Vantrel needs you";
inline constexpr std::string_view RESTART_LOCAL_SERVICES = "Restart local services";
inline constexpr std::string_view REVIEW_REPORT = "Review report";

// The give-up question with the caller's body; its two buttons are RESTART_LOCAL_SERVICES and
// REVIEW_REPORT, in that order.
GiveUpChoice ask_give_up_choice(std::string_view body);

// How an answer to the give-up question counts: the labels byte for byte; Ok restarts; anything
// else is Dismissed.
GiveUpChoice give_up_choice_of(const DialogAnswer& answer);

}  // namespace vantrel
