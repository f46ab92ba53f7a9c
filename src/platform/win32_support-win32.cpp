/*
 * Implements the Windows helpers. The text conversions call the system converter twice, once to
 * measure and once to fill. The other helpers cover the handle's path with a growing buffer,
 * command-line quoting, repeated writes to a standard handle, and a single WSAStartup. Only
 * ensure_winsock keeps state, its once flag.
 */
#include "platform/win32_support.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <vector>

#include "text/utf8.h"

namespace vantrel {

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Ill-formed input is replaced first, so the system converter sees only valid UTF-8.
    const std::string valid = utf8_lossy(utf8);
    const int size = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
    // A failed measurement gives an empty result instead of a negative size.
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), size);
    return out;
}

std::string from_wide(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

int last_error() { return static_cast<int>(GetLastError()); }

std::optional<std::filesystem::path> handle_path(void* handle) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(static_cast<HANDLE>(handle), buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        // When the buffer is too small, n is the size needed including the terminating null. A
        // 300-character path against the 260-element buffer gives 301, so the buffer grows to 302
        // and the loop tries again.
        buffer.resize(n + 1);
    }
}

// Backslashes are literal except before a double quote, where they are doubled along with the
// escaped quote; a trailing run is doubled before the closing quote.
std::wstring quote_argument(std::wstring_view argument) {
    // An argument without whitespace or quotes goes out as it is; an empty one still gets quotes,
    // so that it counts as an argument.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // A run of backslashes before a quote is doubled, and one more escapes the quote: a\"b
            // becomes a\\\"b.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes at the end are doubled so that they do not escape the closing quote: one
    // trailing backslash becomes two.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

void write_standard_handle(unsigned long which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD written = 0;
        // WriteFile may take only part of the text, so the rest is written again; a failure or a
        // zero-byte write ends the loop instead of spinning.
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void ensure_winsock() {
    static std::once_flag once;
    // call_once makes callers that arrive together wait until the start-up has run.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace vantrel
