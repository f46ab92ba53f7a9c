#include "platform/dialogs.h"

#include <windows.h>
#include <commctrl.h>

#include "platform/stderr.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// TaskDialogIndirect lives in version 6 of the common controls, which a program gets through
// its manifest; without it the plain message box stands in.
TaskDialogFunction task_dialog() {
    static const TaskDialogFunction function = [] {
        HMODULE module = LoadLibraryW(L"comctl32.dll");
        return module ? reinterpret_cast<TaskDialogFunction>(
                            reinterpret_cast<void*>(GetProcAddress(module, "TaskDialogIndirect")))
                      : nullptr;
    }();
    return function;
}

constexpr int FIRST_BUTTON = 100;
constexpr int SECOND_BUTTON = 101;

// A task dialog disables its owner window while it is open; the owner is enabled again at once,
// so the window keeps taking clicks and its close box while the question waits (closing the
// owner takes the dialog with it, which answers Cancel).
HRESULT CALLBACK keep_owner_usable(HWND, UINT notification, WPARAM, LPARAM, LONG_PTR owner) {
    if (notification == TDN_CREATED && owner) EnableWindow(reinterpret_cast<HWND>(owner), TRUE);
    return S_OK;
}

}  // namespace

DialogAnswer native_message_dialog(DialogLevel level, std::string_view title, std::string_view text,
                                   const DialogButtons& buttons, const DialogOwner& owner) {
    HWND owner_window = owner ? static_cast<HWND>(owner()) : nullptr;
    if (owner_window && (!IsWindowVisible(owner_window) || IsIconic(owner_window))) owner_window = nullptr;
    const std::wstring wide_title = to_wide(title), wide_text = to_wide(text);
    const std::wstring first = to_wide(buttons.first), second = to_wide(buttons.second);
    const bool custom = buttons.kind == DialogButtons::Kind::OkCancelCustom;
    if (auto show = task_dialog()) {
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner_window;
        config.pfCallback = keep_owner_usable;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(owner_window);
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = wide_title.c_str();
        config.pszContent = wide_text.c_str();
        config.pszMainIcon = level == DialogLevel::Error     ? TD_ERROR_ICON
                             : level == DialogLevel::Warning ? TD_WARNING_ICON
                                                             : TD_INFORMATION_ICON;
        TASKDIALOG_BUTTON custom_buttons[2] = {{FIRST_BUTTON, first.c_str()}, {SECOND_BUTTON, second.c_str()}};
        if (custom) {
            config.pButtons = custom_buttons;
            config.cButtons = 2;
            config.nDefaultButton = FIRST_BUTTON;
        } else {
            config.dwCommonButtons = TDCBF_OK_BUTTON;
        }
        int pressed = 0;
        if (SUCCEEDED(show(&config, &pressed, nullptr, nullptr))) {
            if (pressed == FIRST_BUTTON) return DialogAnswer::custom(buttons.first);
            if (pressed == SECOND_BUTTON) return DialogAnswer::custom(buttons.second);
            if (pressed == IDOK) return custom ? DialogAnswer::cancel() : DialogAnswer::ok();
            return DialogAnswer::cancel();
        }
    }
    const UINT icon = level == DialogLevel::Error     ? MB_ICONERROR
                      : level == DialogLevel::Warning ? MB_ICONWARNING
                                                      : MB_ICONINFORMATION;
    if (custom) {
        // The message box has no labels of our own: Yes and No stand for the two buttons.
        const std::wstring body = wide_text + L"\n\n" + L"Yes: " + first + L"\nNo: " + second;
        const int answer = MessageBoxW(nullptr, body.c_str(), wide_title.c_str(), MB_YESNOCANCEL | icon | MB_SETFOREGROUND);
        if (answer == IDYES) return DialogAnswer::custom(buttons.first);
        if (answer == IDNO) return DialogAnswer::custom(buttons.second);
        if (answer == 0) write_stderr(std::string(title) + ": " + std::string(text) + "\n");
        return DialogAnswer::cancel();
    }
    const int answer = MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | icon | MB_SETFOREGROUND);
    if (answer == 0) {
        write_stderr(std::string(title) + ": " + std::string(text) + "\n");
        return DialogAnswer::cancel();
    }
    return DialogAnswer::ok();
}

}  // namespace vantrel
