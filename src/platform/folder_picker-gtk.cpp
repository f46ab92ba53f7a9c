#include "platform/folder_picker.h"

#include <gtk/gtk.h>

#include <mutex>

#include "grants/path_text.h"
#include "platform/gtk_thread.h"
#include "shell/app_handle.h"

namespace vantrel {

namespace {

std::optional<std::string> gtk_folder_chooser(std::string_view title, void* owner) {
    std::string title_text(title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_text.c_str(), owner ? GTK_WINDOW(owner) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return std::nullopt;
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = utf8_lossy(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

// One chooser at a time, whoever asks: a second request waits for the first to be answered.
std::mutex chooser_turn;

}  // namespace

std::optional<std::string> pick_with_shell(UiAppHandle& app, std::string_view title, const FolderChooser& chooser) {
    std::optional<std::string> chosen;
    bool ran = app.run_on_ui_thread([&] {
        std::shared_ptr<ShellWindow> window = app.window("main");
        void* owner = nullptr;
        if (window) {
            // Bring the window to the front first so the chooser opens where the user looks.
            (void)window->show();
            (void)window->unminimize();
            (void)window->set_always_on_top(true);
            (void)window->set_focus();
            if (auto native = window->native_handle()) owner = *native;
        }
        try {
            chosen = chooser(title, owner);
        } catch (...) {
            chosen.reset();
        }
        if (window) (void)window->set_always_on_top(false);
    });
    if (!ran) return std::nullopt;
    return chosen;
}

std::optional<std::string> pick_folder_dialog(std::string_view title) {
    std::lock_guard turn(chooser_turn);
    // With a shell that owns GTK the chooser must run on its thread; otherwise (bridge-only mode,
    // the headless shell, or before the shell is ready) on ours.
    if (auto app = std::dynamic_pointer_cast<UiAppHandle>(published_app_handle()))
        return pick_with_shell(*app, title, gtk_folder_chooser);
    std::optional<std::string> chosen;
    try {
        if (!run_on_gtk_thread([&] { chosen = gtk_folder_chooser(title, nullptr); })) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the display went away while the chooser was open
    }
    return chosen;
}

}  // namespace vantrel
