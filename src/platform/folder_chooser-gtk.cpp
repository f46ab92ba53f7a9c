/*
 * Shows GTK's select-folder dialog and returns the chosen local folder, or nothing on cancel or
 * failure. run_folder_chooser must run on the thread that owns GTK. choose_folder_alone reaches
 * that thread through run_on_gtk_thread, with no parent window, and turns both a refused call and
 * a thrown one into nothing.
 */
#include "platform/folder_chooser.h"

#include <gtk/gtk.h>

#include <stdexcept>

#include "platform/gtk_thread.h"
#include "text/utf8.h"

namespace vantrel {

std::optional<std::string> run_folder_chooser(std::string_view title, void* owner) {
    std::string title_text(title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_text.c_str(), owner ? GTK_WINDOW(owner) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return std::nullopt;
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // A null name leaves the result empty; otherwise the GLib string is copied, then freed.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = utf8_lossy(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

std::optional<std::string> choose_folder_alone(std::string_view title) {
    std::optional<std::string> chosen;
    try {
        if (!run_on_gtk_thread([&] { chosen = run_folder_chooser(title, nullptr); })) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;  // the display went away while the chooser was open
    }
    return chosen;
}

}  // namespace vantrel
