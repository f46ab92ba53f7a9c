#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

#include "platform/gtk_thread.h"

namespace vantrel {

namespace {

// Response ids of the two custom buttons.
constexpr int FIRST_CUSTOM = 1000;
constexpr int SECOND_CUSTOM = 1001;

GtkMessageType message_type(DialogLevel level) {
    switch (level) {
        case DialogLevel::Info: return GTK_MESSAGE_INFO;
        case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
        case DialogLevel::Error: return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_OTHER;
}

// Owned by the dialog: freed when the dialog is destroyed, however that happens.
struct Pending {
    DialogButtons buttons;
    std::promise<DialogAnswer> answer;
    bool answered = false;

    void settle(DialogAnswer value) {
        if (answered) return;
        answered = true;
        answer.set_value(std::move(value));
    }
};

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    DialogAnswer answer = DialogAnswer::cancel();
    if (response == GTK_RESPONSE_OK && pending->buttons.kind == DialogButtons::Kind::Ok) answer = DialogAnswer::ok();
    if (pending->buttons.kind == DialogButtons::Kind::OkCancelCustom) {
        if (response == FIRST_CUSTOM) answer = DialogAnswer::custom(pending->buttons.first);
        if (response == SECOND_CUSTOM) answer = DialogAnswer::custom(pending->buttons.second);
    }
    pending->settle(std::move(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer went away with its owner window (the user closed the
// window while the question was open): that counts as closed, and its caller goes on.
void on_destroy(GtkWidget*, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    pending->settle(DialogAnswer::cancel());
}

// The owner, when it is on screen. A dialog owned by a hidden or minimised window would be
// hidden with it by the window manager, and nobody would see the question: it stands alone then.
GtkWindow* shown_owner(void* native) {
    if (!native) return nullptr;
    GtkWidget* owner = GTK_WIDGET(native);
    if (!gtk_widget_get_mapped(owner)) return nullptr;
    GdkWindow* shown = gtk_widget_get_window(owner);
    if (!shown || (gdk_window_get_state(shown) & GDK_WINDOW_STATE_ICONIFIED)) return nullptr;
    return GTK_WINDOW(owner);
}

// Builds and shows the dialog on the GTK thread and returns at once; the answer arrives through
// the response signal, so the thread's loop goes on serving the window and other dialogs. The
// dialog is modal to nothing: a modal GTK dialog takes every click, scroll and close request
// of the application's other windows for itself, and the window must stay usable while a
// question waits for its answer.
void open_dialog(DialogLevel level, const std::string& title, const std::string& text, GtkWindow* owner,
                 Pending* pending) {
    GtkWidget* dialog = gtk_message_dialog_new(owner, GtkDialogFlags(0), message_type(level), GTK_BUTTONS_NONE,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (owner) {
        // Over the window, and gone with it: closing the window answers the question.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    if (pending->buttons.kind == DialogButtons::Kind::Ok) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    } else {
        // Labels are shown as given: no mnemonic underscores are read into them.
        GtkWidget* first = gtk_dialog_add_button(GTK_DIALOG(dialog), "", FIRST_CUSTOM);
        gtk_button_set_use_underline(GTK_BUTTON(first), FALSE);
        gtk_button_set_label(GTK_BUTTON(first), pending->buttons.first.c_str());
        GtkWidget* second = gtk_dialog_add_button(GTK_DIALOG(dialog), "", SECOND_CUSTOM);
        gtk_button_set_use_underline(GTK_BUTTON(second), FALSE);
        gtk_button_set_label(GTK_BUTTON(second), pending->buttons.second.c_str());
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), FIRST_CUSTOM);
        gtk_widget_grab_focus(first);
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

DialogAnswer native_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                   const DialogButtons& buttons, const DialogOwner& owner) {
    auto pending = std::make_unique<Pending>(Pending{buttons, {}});
    auto answer = pending->answer.get_future();
    std::string title_text(title), body(text);
    bool opened = false;
    try {
        opened = run_on_gtk_thread([&] {
            open_dialog(level, title_text, body, shown_owner(owner ? owner() : nullptr), pending.get());
            pending.release();  // owned by the dialog from here on
        });
    } catch (const std::exception&) {
        return DialogAnswer::cancel();  // the display went away while the dialog opened
    }
    if (!opened) return message_dialog_on_stderr(title, text);
    // The GTK thread's own loop cannot wait for itself: the dialog would never get its events.
    if (on_gtk_thread()) {
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
    }
    // A display lost while the dialog is open leaves the answer unset for good: keep waiting
    // would block the caller for ever, so the loss counts as a closed dialog.
    while (answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
        if (gtk_display_lost()) return DialogAnswer::cancel();
    }
    return answer.get();
}

}  // namespace vantrel
