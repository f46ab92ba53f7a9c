#include "shell/message_dialogs.h"

#include <thread>

#include "log/panic.h"
#include "shell/app_handle.h"
#include "shell/ui_shell.h"
#include "shell/window_module.h"

namespace vantrel {

namespace {

// The shell's window "main", when there is one: the dialog then stays over it rather than
// behind it, without holding it. Before the setup step, in bridge-only mode and on a shell
// without windows there is none. Called where the dialog is built: with GTK, on the shell's
// UI thread, where the window may be looked up.
void* main_window_for_dialogs() {
    auto app = std::dynamic_pointer_cast<UiAppHandle>(published_app_handle());
    if (!app) return nullptr;
    auto window = app->window(std::string(MAIN_WINDOW));
    if (!window) return nullptr;
    auto native = window->native_handle();
    return native ? *native : nullptr;
}

}  // namespace

DialogAnswer show_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                 const DialogButtons& buttons) {
    // Owned copies: the dialog's thread may outlive the caller's views if the caller unwinds.
    std::string title_text(title), body(text);
    const WindowModule* module = window_module();
    if (!module) return message_dialog_on_stderr(title_text, body);
    DialogAnswer answer = DialogAnswer::cancel();
    std::thread dialog_thread;
    try {
        dialog_thread = std::thread([&] {
            try {
                answer = module->message_dialog(level, title_text, body, buttons, main_window_for_dialogs);
            } catch (...) {
                answer = DialogAnswer::cancel();  // a failing facility counts as a closed dialog
            }
        });
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    dialog_thread.join();
    return answer;
}

void show_already_running_dialog() {
    show_message_dialog(DialogLevel::Info, "Vantrel",
                        "Vantrel is already running. Use the Vantrel window that is already open — this copy will close.",
                        DialogButtons::ok());
}

void show_cannot_start_dialog(std::string_view detail) {
    std::string text =
        "Vantrel could not check whether another copy is already running, so it will not start its local "
        "database.\n\n";
    text.append(detail).append("\n\nThis copy will close.");
    show_message_dialog(DialogLevel::Error, "Vantrel cannot start", text, DialogButtons::ok());
}

GiveUpChoice give_up_choice_of(const DialogAnswer& answer) {
    switch (answer.kind) {
        case DialogAnswer::Kind::Ok: return GiveUpChoice::RestartLocalServices;
        case DialogAnswer::Kind::Custom:
            if (answer.label == REVIEW_REPORT) return GiveUpChoice::ReviewReport;
            if (answer.label == RESTART_LOCAL_SERVICES) return GiveUpChoice::RestartLocalServices;
            return GiveUpChoice::Dismissed;
        case DialogAnswer::Kind::Cancel: return GiveUpChoice::Dismissed;
    }
    return GiveUpChoice::Dismissed;
}

GiveUpChoice ask_give_up_choice(std::string_view body) {
    auto answer = show_message_dialog(DialogLevel::Error, GIVE_UP_TITLE, body,
                                      DialogButtons::custom(std::string(RESTART_LOCAL_SERVICES),
                                                            std::string(REVIEW_REPORT)));
    return give_up_choice_of(answer);
}

}  // namespace vantrel
