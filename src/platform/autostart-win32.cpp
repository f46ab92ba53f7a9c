/*
 * Turns start at sign-in on and off through a value under the current user's Run key: is_enabled
 * checks only that a string value of that name exists, enable writes the quoted program path built
 * by desktop_exec_value, and disable deletes the value, a missing one being no error.
 * make_autostart ignores the display name and the FileSystem.
 */
#include "platform/autostart.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/process_info.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The current user's Run key holds one value per program, named by the identifier, whose data
// is the quoted path of this program's executable.
class RegistryAutostart : public Autostart {
public:
    explicit RegistryAutostart(std::string identifier) : value_name_(to_wide(identifier)) {}

    std::expected<bool, std::string> is_enabled() override {
        DWORD type = 0, size = 0;
        // With no data buffer the call only reports the size; the value must be REG_SZ or
        // REG_EXPAND_SZ, and its contents are never compared with this program's path.
        const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, value_name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                                        &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) return false;
        if (rc != ERROR_SUCCESS) return std::unexpected("cannot read the Run key: " + os_error_text(static_cast<int>(rc)));
        return true;
    }

    std::expected<void, std::string> enable() override {
        auto program = current_executable_path();
        if (!program) return std::unexpected(std::string("cannot find this program's path"));
        auto data = desktop_exec_value(from_wide(program->native()));
        if (!data) return std::unexpected(data.error());
        const std::wstring wide = to_wide(*data);
        HKEY key = nullptr;
        // Creates the Run key if it is absent, opened only for setting values.
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return std::unexpected("cannot open the Run key: " + os_error_text(static_cast<int>(rc)));
        // The size is in bytes and includes the terminating wide null: a 20-character value takes
        // (20 + 1) * 2 = 42 bytes.
        rc = RegSetValueExW(key, value_name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        // Closed before the write's result is checked, so the handle is released on both paths.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return std::unexpected("cannot write the Run value: " + os_error_text(static_cast<int>(rc)));
        return {};
    }

    std::expected<void, std::string> disable() override {
        // A value that is already gone counts as success, so disable can be repeated.
        const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, value_name_.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return std::unexpected("cannot remove the Run value: " + os_error_text(static_cast<int>(rc)));
        return {};
    }

private:
    std::wstring value_name_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(std::string identifier, std::string, FileSystem&) {
    return std::make_unique<RegistryAutostart>(std::move(identifier));
}

// The Run value's command: the path in double quotes (a path cannot hold a quote on Windows).
std::expected<std::string, std::string> desktop_exec_value(std::string_view program) {
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::unexpected(std::string("this program's path holds a control character"));
        // Refused rather than escaped, since this quoting has no escape for a double quote.
        if (c == '"') return std::unexpected(std::string("this program's path holds a double quote"));
    }
    std::string value;
    // Room for the path and its two quotes.
    value.reserve(program.size() + 2);
    value += '"';
    value += program;
    value += '"';
    return value;
}

}  // namespace vantrel
