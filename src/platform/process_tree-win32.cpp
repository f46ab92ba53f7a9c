#include "platform/process_tree.h"

#include <windows.h>
#include <tlhelp32.h>

#include <iterator>
#include <string>
#include <vector>

namespace vantrel {

// Asked of the kernel directly rather than through `tasklist`: the same answer without starting
// a program, and no console window.
bool process_running(std::uint32_t pid) {
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!handle) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    const bool running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    CloseHandle(handle);
    return running;
}

// As `taskkill /T /F` does: the tree is read from one snapshot of parent ids, and a process
// counts as a child only when it started after its parent (a parent id may have been reused).
void kill_process_tree(std::uint32_t pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    std::vector<std::pair<DWORD, DWORD>> links;  // (pid, parent)
    if (snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
        CloseHandle(snapshot);
    }
    auto created = [](HANDLE h) {
        FILETIME creation{}, unused{};
        GetProcessTimes(h, &creation, &unused, &unused, &unused);
        return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
    };
    struct Member {
        HANDLE handle;
        unsigned long long created;
        DWORD pid;
    };
    std::vector<Member> tree;
    HANDLE root = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!root) return;
    tree.push_back({root, created(root), pid});
    // Handles are opened before anything is killed, so the ids stay bound to these processes.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : links) {
            if (parent != tree[i].pid || child == tree[i].pid) continue;
            HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child);
            if (!h) continue;
            const auto when = created(h);
            bool known = false;
            for (const auto& m : tree) known = known || m.pid == child;
            if (when < tree[i].created || known) {
                CloseHandle(h);
                continue;
            }
            tree.push_back({h, when, child});
        }
    }
    for (const auto& m : tree) {
        TerminateProcess(m.handle, 1);
        CloseHandle(m.handle);
    }
}

void signal_process_tree(std::uint32_t pid, int) { kill_process_tree(pid); }

// Another process's working folder would have to be read from its memory, so the image alone
// decides: the PostgreSQL programs installed beside this one serve only its own cluster.
std::vector<std::uint32_t> server_processes(const std::filesystem::path& program, const std::filesystem::path&) {
    std::vector<std::uint32_t> found;
    // A program named without its suffix is started as the ".exe" file, as CreateProcess does.
    std::filesystem::path image_path = program;
    if (!image_path.has_extension()) image_path += L".exe";
    const std::wstring wanted = std::filesystem::absolute(image_path).lexically_normal().wstring();
    const std::wstring file_name = image_path.filename().wstring();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self ||
            CompareStringOrdinal(entry.szExeFile, -1, file_name.c_str(), -1, TRUE) != CSTR_EQUAL)
            continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (!h) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = static_cast<DWORD>(std::size(image));
        const bool same = QueryFullProcessImageNameW(h, 0, image, &size) &&
                          CompareStringOrdinal(image, static_cast<int>(size), wanted.c_str(),
                                               static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
        const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        CloseHandle(h);
        if (same && running) found.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace vantrel
