/*
 * Shows the system folder picker and returns the chosen file-system path as UTF-8, or nothing on
 * cancel or failure. choose_folder_alone runs it on a fresh thread that is joined at once, so the
 * caller blocks but its own COM state is untouched.
 */
#include "platform/folder_chooser.h"

#include <windows.h>
#include <shobjidl.h>

#include <thread>

#include "platform/win32_support.h"

namespace vantrel {

// IFileOpenDialog in its folder-picking mode, on a thread that enters the single-threaded COM
// apartment the dialog needs.
std::optional<std::string> run_folder_chooser(std::string_view title, void* owner) {
    // Only a successful CoInitializeEx, S_FALSE included, is balanced by CoUninitialize below; a
    // thread already in another apartment mode gets false and leaves COM alone.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    std::optional<std::string> chosen;
    IFileOpenDialog* dialog = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
        DWORD options = 0;
        dialog->GetOptions(&options);
        dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        const std::wstring wide_title = to_wide(title);
        dialog->SetTitle(wide_title.c_str());
        IShellItem* item = nullptr;
        if (SUCCEEDED(dialog->Show(static_cast<HWND>(owner))) && SUCCEEDED(dialog->GetResult(&item))) {
            PWSTR path = nullptr;
            // CoTaskMemFree accepts the null left by a failed call.
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) chosen = from_wide(path);
            CoTaskMemFree(path);
            item->Release();
        }
        dialog->Release();
    }
    if (com) CoUninitialize();
    return chosen;
}

std::optional<std::string> choose_folder_alone(std::string_view title) {
    std::optional<std::string> chosen;
    std::thread([&] { chosen = run_folder_chooser(title, nullptr); }).join();
    return chosen;
}

}  // namespace vantrel
