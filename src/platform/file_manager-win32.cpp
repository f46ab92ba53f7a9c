#include "platform/file_manager.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

// Explorer reads its command line itself, not as the C runtime splits arguments: `/select,`
// and the item in double quotes shows the item selected in its folder, and a quoted folder
// opens that folder. A Windows path holds no double quote, so the quotes cannot be closed early.
std::wstring explorer_arguments(const std::filesystem::path& target, bool folder) {
    return (folder ? L"\"" : L"/select,\"") + target.native() + L"\"";
}

}  // namespace

// The Windows folder's explorer (not one found on PATH), without a console window; not waited
// for. Nothing is ever opened with the application of its type.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& target) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool missing = attributes == INVALID_FILE_ATTRIBUTES;
    const bool folder = !missing && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    // A missing item cannot be selected: its folder is opened instead.
    const std::filesystem::path shown = missing ? target.parent_path() : target;

    wchar_t windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::unexpected(os_error_text(last_error()));
    const std::filesystem::path explorer = std::filesystem::path(windows) / L"explorer.exe";
    std::wstring line = quote_argument(explorer.native()) + L" " + explorer_arguments(shown, missing || folder);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &started))
        return std::unexpected(os_error_text(last_error()));
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return {};
}

}  // namespace vantrel
