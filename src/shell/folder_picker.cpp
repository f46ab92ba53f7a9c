#include "shell/folder_picker.h"

#include <mutex>

#include "shell/app_handle.h"
#include "shell/window_module.h"

namespace vantrel {

namespace {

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
    const WindowModule* module = window_module();
    if (!module) return std::nullopt;
    std::lock_guard turn(chooser_turn);
    // With a shell that owns GTK the chooser must run on its thread; otherwise on ours.
    if (auto app = std::dynamic_pointer_cast<UiAppHandle>(published_app_handle()))
        return pick_with_shell(*app, title, module->run_folder_chooser);
    return module->choose_folder_alone(title);
}

}  // namespace vantrel
