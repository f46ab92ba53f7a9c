// The native message-dialog facility: one dialog with a title, a body text, an icon by level
// and either one OK button or two buttons labelled by the caller. Blocks its caller until the
// dialog is answered. With a display the dialog runs on the GTK thread (gtk_thread.h) without
// holding it: several dialogs may be open at once. It is modal to nothing: given an owner window
// it stays over that window, which keeps taking clicks, scrolling and its close box, and it
// goes away with it (answering Cancel); without one it stands on its own. Without a display (or
// when GTK cannot start) the title and text go to standard error and the answer is Cancel. Any
// thread except the GTK thread's own loop work may call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

enum class DialogLevel { Info, Warning, Error };

struct DialogButtons {
    enum class Kind { Ok, OkCancelCustom };
    Kind kind = Kind::Ok;
    std::string first;   // OkCancelCustom: the first button's label
    std::string second;  // OkCancelCustom: the second button's label

    static DialogButtons ok() { return {}; }
    static DialogButtons custom(std::string first, std::string second) {
        return {Kind::OkCancelCustom, std::move(first), std::move(second)};
    }
};

struct DialogAnswer {
    enum class Kind { Ok, Cancel, Custom };
    Kind kind = Kind::Cancel;
    std::string label;  // Custom: the pressed button's label, unchanged

    static DialogAnswer ok() { return {Kind::Ok, {}}; }
    static DialogAnswer cancel() { return {}; }
    static DialogAnswer custom(std::string label) { return {Kind::Custom, std::move(label)}; }
    bool operator==(const DialogAnswer&) const = default;
};

// Finds the window the dialog belongs to: the native window (a GtkWindow* with GTK, an HWND on
// Windows), or null for none. Called once, where the dialog is built (with GTK on the GTK
// thread), so the window it names is alive while the dialog takes it as its owner.
using DialogOwner = std::function<void*()>;

// The button pressed (a custom button by its label), or Cancel when the dialog was closed
// (close box, Escape), went away with its owner window, or could not be shown. An empty
// `owner` gives a dialog of its own. With GTK this is the window module's (shell/window_module.h).
DialogAnswer native_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                   const DialogButtons& buttons, const DialogOwner& owner = {});

// The dialog where none can be shown: its title and text on standard error; the answer Cancel.
DialogAnswer message_dialog_on_stderr(std::string_view title, std::string_view text);

}  // namespace vantrel
