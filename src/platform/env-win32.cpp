/*
 * Windows reading of environment variables from the process block in UTF-16, converted to UTF-8,
 * with env_text also rejecting ill-formed UTF-16. The temporary folder comes from GetTempPathW,
 * with a fixed fallback.
 */
#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "platform/win32_support.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// The variable's UTF-16 value, read from the process's own block (the C runtime's copy can lag
// behind SetEnvironmentVariableW).
std::optional<std::wstring> wide_value(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        // The error is cleared first because a variable set to the empty string also returns 0.
        // Only ERROR_ENVVAR_NOT_FOUND means unset; any other zero return yields an empty value.
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // A value that fits returns its length without the terminator, and a buffer that is too
        // small returns the size needed with it. For a 300-character value, the first call returns
        // 301, the buffer grows to 301, and the second call returns 300.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n);
    }
}

bool valid_utf16(const std::wstring& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A high surrogate must be followed by a low one, which is then skipped, and a lone low
        // surrogate fails. D83D DE00 passes; D83D alone does not.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    auto value = wide_value(name);
    if (!value || !valid_utf16(*value)) return std::nullopt;
    return from_wide(*value);
}

std::optional<std::string> env_os_text(const char* name) {
    auto value = wide_value(name);
    if (!value) return std::nullopt;
    return from_wide(*value);
}

bool env_present(const char* name) { return wide_value(name).has_value(); }

std::filesystem::path temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    // A return of 0, or a size above MAX_PATH+1 because the path did not fit, falls back to the
    // fixed folder.
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, n));
}

std::string_view environment_source_phrase() { return "on your Windows settings"; }

}  // namespace vantrel
