/*
 * Answers the same questions about the running process through the Win32 API: its ids, its
 * executable path, the processors in its affinity mask, and an immediate end. The parent id comes
 * from a Toolhelp snapshot and is then checked against the living process holding it, so it turns
 * 0 once the starter is gone.
 */
#include "platform/process_info.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vantrel {

std::optional<std::filesystem::path> current_executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // GetModuleFileNameW returns the number of characters copied; a result equal to the buffer
        // size means the path was cut short, so the buffer doubles (260, 520 and on) and gives up
        // once it has reached 32768.
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

// Windows does not re-parent orphans: the recorded parent id stays, and the parent's end shows
// as that id no longer naming a process that started before us. Then 0 (no parent), which
// differs from the id first read, as the POSIX adoption does.
unsigned long parent_process_id() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    if (parent == 0) return 0;
    // SYNCHRONIZE is what lets the zero-timeout wait below tell a running process from one that
    // has ended.
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, parent);
    if (!handle) return 0;
    FILETIME parent_created{}, self_created{}, unused{};
    // Ids are reused, so a process under the parent's id that was created after this one cannot be
    // the starter.
    bool alive = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT &&
                 GetProcessTimes(handle, &parent_created, &unused, &unused, &unused) &&
                 GetProcessTimes(GetCurrentProcess(), &self_created, &unused, &unused, &unused) &&
                 CompareFileTime(&parent_created, &self_created) <= 0;
    CloseHandle(handle);
    return alive ? parent : 0;
}

unsigned available_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(__builtin_popcountll(process_mask));
    return std::max(1u, std::thread::hardware_concurrency());
}

void exit_process_now(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vantrel
