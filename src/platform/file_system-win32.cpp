#include "platform/file_system.h"

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_trust.h"
#include "platform/unique_handle-win32.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// A folder where a file was asked for. Windows itself says "access denied" then, which would be
// taken for a refusal of rights; ERROR_DIRECTORY_NOT_SUPPORTED is its code for what POSIX calls
// EISDIR.
constexpr int IS_A_FOLDER = 336;

// A missing folder on the way reports as a missing file, as ENOENT covers both on POSIX.
int error_now() {
    const int code = last_error();
    return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
}

// The place as one path. Windows names files by path, so a place in an open folder is reached
// through the folder's present path.
fs::path full_path(const FilePlace& place) {
    if (!place.folder || place.path.is_absolute()) return place.path;
    auto base = handle_path(reinterpret_cast<HANDLE>(place.folder->handle()));
    return base ? *base / place.path : place.path;
}

HANDLE open_path(const fs::path& path, DWORD access, DWORD disposition, DWORD flags) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       flags, nullptr);
}

fs::file_time_type to_file_time(FILETIME t) {
    // libstdc++ keeps file times on its own clock, whose epoch is the Unix one.
    const auto ticks = (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    const long long unix_100ns = ticks - 116444736000000000LL;
    return fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<long long, std::ratio<1, 10000000>>(unix_100ns)));
}

FileStatus status_of(DWORD attributes, ULONGLONG size, FILETIME modified, bool as_link) {
    FileStatus st;
    if (as_link && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        st.kind = FileKind::Link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        st.kind = FileKind::Folder;
    else if (attributes & FILE_ATTRIBUTE_DEVICE)
        st.kind = FileKind::Other;
    else
        st.kind = FileKind::Regular;
    st.size = st.kind == FileKind::Regular ? size : 0;
    st.modified = to_file_time(modified);
    st.permissions = (attributes & FILE_ATTRIBUTE_READONLY) ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                                                            : fs::perms::all;
    return st;
}


FileStatus status_of_handle(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info, bool as_link) {
    DWORD attributes = info.dwFileAttributes;
    if (GetFileType(h) != FILE_TYPE_DISK) attributes |= FILE_ATTRIBUTE_DEVICE;
    const ULONGLONG size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    FileStatus st = status_of(attributes, size, info.ftLastWriteTime, as_link);
    st.identity = FileIdentity{info.dwVolumeSerialNumber,
                               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return st;
}

std::expected<FileStatus, int> status_through(const fs::path& path, bool follow) {
    Handle h(open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!h.valid()) return std::unexpected(error_now());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(error_now());
    return status_of_handle(h.get(), info, !follow);
}

std::expected<void, int> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return std::unexpected(error_now());
        if (written == 0) return std::unexpected(WRITE_MADE_NO_PROGRESS);
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<void, int> read_all(HANDLE h, std::string& out) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) out.reserve(out.size() + static_cast<std::size_t>(size.QuadPart) + 1);
    for (;;) {
        const std::size_t before = out.size();
        const std::size_t room = std::max<std::size_t>(out.capacity() - before, 65536);
        out.resize(before + room);
        DWORD n = 0;
        const BOOL ok = ReadFile(h, out.data() + before, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &n, nullptr);
        out.resize(before + (ok ? n : 0));
        if (!ok) return std::unexpected(error_now());
        if (n == 0) return {};
    }
}

// A handle open on a regular file: a folder is the system's code for one, a device or pipe
// NOT_A_REGULAR_FILE.
std::expected<void, int> regular_only(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::unexpected(error_now());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(IS_A_FOLDER);
    if (GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(NOT_A_REGULAR_FILE);
    return {};
}

// The code for a failure to open or replace `path` as a file: "access denied" becomes
// IS_A_FOLDER when a folder stands there.
int file_failure(int code, const fs::path& path) {
    if (code != ERROR_ACCESS_DENIED) return code;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return IS_A_FOLDER;
    return code;
}

std::expected<std::vector<FolderEntry>, int> list(const FilePlace& place, std::optional<std::size_t> limit) {
    WIN32_FIND_DATAW data{};
    const fs::path pattern = full_path(place) / L"*";
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const int code = error_now();
        if (code == ERROR_FILE_NOT_FOUND) {
            // An empty folder has no entry at all, not even "." on some file systems.
            auto st = status_through(full_path(place), true);
            if (st && st->kind == FileKind::Folder) return std::vector<FolderEntry>{};
        }
        return std::unexpected(code == ERROR_INVALID_NAME ? ERROR_DIRECTORY : code);
    }
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        if (limit && entries.size() >= *limit) {
            FindClose(find);
            return std::unexpected(TOO_LARGE);
        }
        const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                            !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({fs::path(std::wstring(name)), folder});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

// The entries of a folder open by handle, read through the handle itself.
std::expected<std::vector<FolderEntry>, int> list_handle(HANDLE folder, std::optional<std::size_t> limit) {
    std::vector<FolderEntry> entries;
    alignas(LONGLONG) std::byte buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder, kind, buffer, sizeof buffer)) {
            const int code = last_error();
            // The end, a folder without any entry (not even "." on some file systems), or an
            // enumeration that broke off: what was read is the listing, as on POSIX.
            if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND || !entries.empty()) return entries;
            return std::unexpected(code);
        }
        kind = FileFullDirectoryInfo;
        std::size_t offset = 0;
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + offset);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                if (limit && entries.size() >= *limit) return std::unexpected(TOO_LARGE);
                const bool is_folder = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                       !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
                entries.push_back({fs::path(std::wstring(name)), is_folder});
            }
            if (entry->NextEntryOffset == 0) break;
            offset += entry->NextEntryOffset;
        }
    }
}

// ntdll's entry points for opening a name relative to an open folder, which the Win32 layer
// cannot do. ntdll is loaded in every process; they are looked up once.
struct NtCalls {
    using Create = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
    using SetInformation = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using ToWin32 = ULONG(NTAPI*)(NTSTATUS);
    Create create = nullptr;
    SetInformation set_information = nullptr;
    ToWin32 to_win32 = nullptr;
};

template <typename F>
F ntdll_entry(HMODULE ntdll, const char* name) {
    // Through void(*)(), the one function pointer type GCC lets any other be cast from quietly.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

const NtCalls& nt_calls() {
    static const NtCalls calls = [] {
        NtCalls found;
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
            found.create = ntdll_entry<NtCalls::Create>(ntdll, "NtCreateFile");
            found.set_information = ntdll_entry<NtCalls::SetInformation>(ntdll, "NtSetInformationFile");
            found.to_win32 = ntdll_entry<NtCalls::ToWin32>(ntdll, "RtlNtStatusToDosError");
        }
        return found;
    }();
    return calls;
}

int nt_error(NTSTATUS status) {
    if (status == static_cast<NTSTATUS>(0xC00000BA)) return IS_A_FOLDER;  // STATUS_FILE_IS_A_DIRECTORY
    const auto& nt = nt_calls();
    const int code = nt.to_win32 ? static_cast<int>(nt.to_win32(status)) : ERROR_GEN_FAILURE;
    return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
}

// One name opened in an open folder. A link (any reparse point: symbolic link, junction) is
// opened itself, never followed; the caller looks at what it got.
std::expected<Handle, int> open_name_in(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                                        ULONG options) {
    const auto& nt = nt_calls();
    if (!nt.create) return std::unexpected(ERROR_CALL_NOT_IMPLEMENTED);
    if (name.size() * sizeof(wchar_t) > 0xFFFE) return std::unexpected(ERROR_FILENAME_EXCED_RANGE);
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status =
        nt.create(&opened, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                  options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (!NT_SUCCESS(status)) return std::unexpected(nt_error(status));
    return Handle(opened);
}

bool is_reparse_point(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Why a name in a folder could not be opened: LEAVES_FOLDER when a link stands there (opened as
// a folder, a link to a file fails before it can be looked at), else the system's code.
int open_failure(HANDLE folder, std::wstring_view name, int code) {
    auto found = open_name_in(folder, name, 0, FILE_OPEN, 0);
    return found && is_reparse_point(found->get()) ? LEAVES_FOLDER : code;
}

// The names of a confined place's path, "." dropped; LEAVES_FOLDER for a path that starts at
// a root or climbs with "..". Trailing dots and spaces go: the Win32 layer, through which the
// grant check resolved the path, drops them, and it could not name a file that kept them.
std::expected<std::vector<std::wstring>, int> confined_names(const fs::path& path) {
    if (path.has_root_name() || path.has_root_directory()) return std::unexpected(LEAVES_FOLDER);
    std::vector<std::wstring> names;
    for (const auto& part : path) {
        if (part == L"..") return std::unexpected(LEAVES_FOLDER);
        std::wstring name = part.native();
        while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
        if (name.empty()) continue;  // "." and the like
        names.push_back(std::move(name));
    }
    return names;
}

// The folder reached from `root` through the first `count` names, each opened in the one before
// and refused when it is a link; no handle (not valid()) for the root itself. With `create`,
// missing folders are made on the way.
std::expected<Handle, int> walk_folders(HANDLE root, const std::vector<std::wstring>& names, std::size_t count,
                                        bool create) {
    Handle current;
    HANDLE at = root;
    for (std::size_t i = 0; i < count; ++i) {
        auto next = open_name_in(at, names[i], FILE_LIST_DIRECTORY | FILE_TRAVERSE, create ? FILE_OPEN_IF : FILE_OPEN,
                                 FILE_DIRECTORY_FILE);
        if (!next) return std::unexpected(open_failure(at, names[i], next.error()));
        if (is_reparse_point(next->get())) return std::unexpected(LEAVES_FOLDER);
        current = std::move(*next);
        at = current.get();
    }
    return current;
}

// The folder that holds a confined place's last name, and that name (empty for the root).
struct NameIn {
    Handle owned;  // the holding folder when it had to be opened
    HANDLE folder = nullptr;
    std::wstring name;
};

std::expected<NameIn, int> confined_parent(const FilePlace& place) {
    auto names = confined_names(place.path);
    if (!names) return std::unexpected(names.error());
    NameIn at;
    at.folder = reinterpret_cast<HANDLE>(place.folder->handle());
    if (names->empty()) return at;
    at.name = std::move(names->back());
    names->pop_back();
    auto folder = walk_folders(at.folder, *names, names->size(), false);
    if (!folder) return std::unexpected(folder.error());
    at.owned = std::move(*folder);
    if (at.owned.valid()) at.folder = at.owned.get();
    return at;
}

// A handle of a confined place itself: every name on the way opened in the one before, and a
// link anywhere, the last name included, refused with LEAVES_FOLDER.
std::expected<Handle, int> open_confined(const FilePlace& place, ACCESS_MASK access, ULONG disposition, ULONG options) {
    auto at = confined_parent(place);
    if (!at) return std::unexpected(at.error());
    if (at->name.empty()) {
        // The root itself, opened anew so that the caller owns what it gets.
        if (disposition == FILE_CREATE) return std::unexpected(ERROR_ALREADY_EXISTS);
        return open_name_in(at->folder, L"", access, FILE_OPEN, options);
    }
    auto opened = open_name_in(at->folder, at->name, access, disposition, options);
    if (!opened) return std::unexpected(open_failure(at->folder, at->name, opened.error()));
    if (is_reparse_point(opened->get())) return std::unexpected(LEAVES_FOLDER);
    return opened;
}

// The name itself of a place, a link opened rather than followed; for renames, removals and a
// link's own status. A confined place's folders on the way are still walked without links.
std::expected<Handle, int> open_name_itself(const FilePlace& place, ACCESS_MASK access) {
    if (!place.confined) {
        Handle h(open_path(full_path(place), access | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!h.valid()) return std::unexpected(error_now());
        return h;
    }
    auto at = confined_parent(place);
    if (!at) return std::unexpected(at.error());
    return open_name_in(at->folder, at->name, access, FILE_OPEN, 0);
}

// Renames by handle: the source opened as a name, the target given as a name in its open folder.
std::expected<void, int> rename_by_handle(const FilePlace& from, const FilePlace& to, bool replace) {
    auto source = open_name_itself(from, DELETE);
    if (!source) return std::unexpected(source.error());
    Handle target_folder;
    HANDLE target_handle = nullptr;
    std::wstring target_name;
    if (to.confined) {
        auto at = confined_parent(to);
        if (!at) return std::unexpected(at.error());
        if (at->name.empty()) return std::unexpected(ERROR_ACCESS_DENIED);  // the root itself
        // The root's own handle is the caller's: the rename only borrows it.
        target_folder = std::move(at->owned);
        target_handle = at->folder;
        target_name = std::move(at->name);
    } else {
        const fs::path target = full_path(to);
        target_folder = Handle(open_path(target.parent_path(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (!target_folder.valid()) return std::unexpected(error_now());
        target_handle = target_folder.get();
        target_name = target.filename().native();
    }
    const auto& nt = nt_calls();
    if (!nt.set_information) return std::unexpected(ERROR_CALL_NOT_IMPLEMENTED);
    const std::size_t name_bytes = target_name.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = target_handle;
    info->FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(info->FileName, target_name.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = nt.set_information(source->get(), &io, info, static_cast<ULONG>(buffer.size()),
                                               static_cast<FILE_INFORMATION_CLASS>(10));  // FileRenameInformation
    if (!NT_SUCCESS(status)) {
        const int code = nt_error(status);
        if (code == ERROR_ACCESS_DENIED && replace) {
            auto there = open_name_in(target_handle, target_name, 0, FILE_OPEN, 0);
            BY_HANDLE_FILE_INFORMATION info{};
            if (there && GetFileInformationByHandle(there->get(), &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                return std::unexpected(IS_A_FOLDER);
        }
        return std::unexpected(code);
    }
    return {};
}

class SystemFileSystem : public FileSystem {
public:
    std::expected<FileStatus, int> status(const FilePlace& place) override {
        if (!place.confined) return status_through(full_path(place), true);
        auto h = open_confined(place, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
        if (!h) return std::unexpected(h.error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h->get(), &info)) return std::unexpected(error_now());
        return status_of_handle(h->get(), info, false);
    }

    std::expected<FileStatus, int> link_status(const FilePlace& place) override {
        if (!place.confined) return status_through(full_path(place), false);
        auto h = open_name_itself(place, FILE_READ_ATTRIBUTES);
        if (!h) return std::unexpected(h.error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h->get(), &info)) return std::unexpected(error_now());
        return status_of_handle(h->get(), info, true);
    }

    // The final path as the system gives it, in the \\?\ form. A path already in that form is
    // used as it stands: the library's absolute() does not keep it (of the parent_path() of such a
    // path it makes Z:\?\C:\...).
    std::expected<fs::path, int> canonical(const fs::path& path) override {
        const bool verbatim = path.native().starts_with(LR"(\\?\)");
        Handle h(open_path(verbatim ? path : fs::absolute(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS));
        if (!h.valid()) return std::unexpected(error_now());
        auto final_path = handle_path(h.get());
        if (!final_path) return std::unexpected(error_now());
        return *final_path;
    }

    // Each name beneath the folder is looked at itself before it is followed: a link (a symbolic
    // link or a junction) that another user owns stops the walk. A link that passes is resolved by
    // the system, as canonical() resolves it, and the walk goes on from where it leads.
    std::expected<fs::path, ResolveFailure> canonical_beneath(const fs::path& folder, const fs::path& below) override {
        if (below.has_root_name() || below.has_root_directory())
            return std::unexpected(ResolveFailure{ERROR_INVALID_NAME, {}});
        auto at = canonical(folder);
        if (!at) return std::unexpected(ResolveFailure{at.error(), {}});
        for (const auto& name : below) {
            if (name.empty() || name == L".") continue;
            const fs::path next = *at / name;
            auto trust = file_trust(next);
            if (!trust) {
                const int code = trust.error() == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : trust.error();
                return std::unexpected(ResolveFailure{code, {}});
            }
            if (trust->kind != FileKind::Link) {
                at = next;
                continue;
            }
            if (trust->writer == OtherWriter::Owner) return std::unexpected(ResolveFailure{LINK_OF_ANOTHER_USER, next});
            at = canonical(next);
            if (!at) return std::unexpected(ResolveFailure{at.error(), {}});
        }
        // The names as the system spells them (their case, the long form of short names).
        auto resolved = canonical(*at);
        if (!resolved) return std::unexpected(ResolveFailure{resolved.error(), {}});
        return std::move(*resolved);
    }

    std::expected<void, int> create_folders(const FilePlace& place) override {
        if (place.confined) {
            auto names = confined_names(place.path);
            if (!names) return std::unexpected(names.error());
            auto made = walk_folders(reinterpret_cast<HANDLE>(place.folder->handle()), *names, names->size(), /*create=*/true);
            if (!made) return std::unexpected(made.error());
            return {};
        }
        const fs::path target = full_path(place);
        if (auto st = status_through(target, true)) {
            if (st->kind == FileKind::Folder) return {};
            return std::unexpected(ERROR_DIRECTORY);
        }
        const fs::path parent = target.parent_path();
        if (!parent.empty() && parent != target && parent != target.root_path()) {
            if (auto made = create_folders(parent); !made) return made;
        }
        if (CreateDirectoryW(target.c_str(), nullptr)) return {};
        const int code = error_now();
        if (code == ERROR_ALREADY_EXISTS) {
            auto st = status_through(target, true);
            if (st && st->kind == FileKind::Folder) return {};
            return std::unexpected(ERROR_DIRECTORY);
        }
        return std::unexpected(code);
    }

    std::expected<std::vector<FolderEntry>, int> list_folder(const FilePlace& place) override {
        return list_any(place, std::nullopt);
    }

    std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                   std::size_t max_entries) override {
        return list_any(place, max_entries);
    }

    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        auto h = open_file(place, GENERIC_READ, FILE_OPEN);
        if (!h) return std::unexpected(h.error());
        if (auto regular = regular_only(h->get()); !regular) return regular;
        return read_all(h->get(), out);
    }

    // Opened without truncating, so that what is found there is looked at before it changes.
    std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        auto h = open_file(place, GENERIC_WRITE, FILE_OPEN_IF);
        if (!h) return std::unexpected(h.error());
        if (auto regular = regular_only(h->get()); !regular) return regular;
        FILE_END_OF_FILE_INFO end{};
        if (!SetFileInformationByHandle(h->get(), FileEndOfFileInfo, &end, sizeof end)) return std::unexpected(error_now());
        if (auto written = write_all(h->get(), bytes); !written) return written;
        if (sync && !FlushFileBuffers(h->get())) return std::unexpected(error_now());
        return {};
    }

    // Windows has no sticky folder, where a file may be written but not replaced; a rename fails
    // there for a file held open, which the user may still write. So any file the user may open
    // for writing counts as the user's. The old bytes past the new ones go only once the new
    // ones are whole.
    std::expected<void, int> write_own_file(const FilePlace& place, std::string_view bytes) override {
        auto h = open_file(place, GENERIC_WRITE, FILE_OPEN_IF);
        if (!h) return std::unexpected(h.error());
        if (auto regular = regular_only(h->get()); !regular) return regular;
        if (auto written = write_all(h->get(), bytes); !written) return written;
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes.size());
        if (!SetFileInformationByHandle(h->get(), FileEndOfFileInfo, &end, sizeof end)) return std::unexpected(error_now());
        return {};
    }

    // A new file only (CREATE_NEW, FILE_CREATE): whatever stands at the name, a link included, is
    // refused. The file inherits the folder's access list, which in the user's own folders grants
    // the user alone; there are no permission bits to give it.
    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync, NewFileAccess,
                                         std::optional<fs::perms>) override {
        auto h = open_file(place, GENERIC_WRITE, FILE_CREATE);
        if (!h) return std::unexpected(h.error());
        if (auto written = write_all(h->get(), bytes); !written) return written;
        if (sync && !FlushFileBuffers(h->get())) return std::unexpected(error_now());
        return {};
    }

    std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) override {
        auto h = open_file(place, FILE_APPEND_DATA, FILE_OPEN_IF);
        if (!h) return std::unexpected(h.error());
        if (auto regular = regular_only(h->get()); !regular) return regular;
        return write_all(h->get(), bytes);
    }

    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        auto h = open_file(place, GENERIC_READ, FILE_OPEN);
        if (!h) return std::unexpected(h.error());
        if (auto regular = regular_only(h->get()); !regular) return std::unexpected(regular.error());
        return ReadableFile(reinterpret_cast<std::intptr_t>(h->release()));
    }

    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        if (from.confined || to.confined) return rename_by_handle(from, to, true);
        const fs::path target = full_path(to);
        if (!MoveFileExW(full_path(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
            return std::unexpected(file_failure(error_now(), target));
        return {};
    }

    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        if (from.confined || to.confined) return rename_by_handle(from, to, false);
        if (!MoveFileExW(full_path(from).c_str(), full_path(to).c_str(), 0)) return std::unexpected(error_now());
        return {};
    }

    // ReplaceFileW names its files by path; Windows has no exchange by handle. The folders on the
    // way to a confined place are walked as everywhere, then named by their present path.
    std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) override {
        auto first = path_for_replace(a);
        if (!first) return std::unexpected(first.error());
        auto second = path_for_replace(b);
        if (!second) return std::unexpected(second.error());
        fs::path backup = *first;
        backup += L".swap";
        if (!ReplaceFileW(second->c_str(), first->c_str(), backup.c_str(),
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
            const int code = error_now();
            // b's file went to the backup name and a's could not follow it: b's goes back.
            if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) (void)MoveFileExW(backup.c_str(), second->c_str(), 0);
            return std::unexpected(code);
        }
        if (!MoveFileExW(backup.c_str(), first->c_str(), 0)) return std::unexpected(error_now());
        return {};
    }

    std::expected<void, int> remove_file(const FilePlace& place) override {
        if (!place.confined) {
            if (!DeleteFileW(full_path(place).c_str())) return std::unexpected(error_now());
            return {};
        }
        // A link is removed itself, whatever it points to; a folder is not a file to remove.
        auto h = open_name_itself(place, DELETE);
        if (!h) return std::unexpected(h.error());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h->get(), &info)) return std::unexpected(error_now());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return std::unexpected(IS_A_FOLDER);
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        if (!SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone))
            return std::unexpected(error_now());
        return {};
    }

    // Windows flushes folder entries with the file system's own journal; there is no call for it.
    void sync_parent_folder(const FilePlace&) override {}

    std::expected<OpenFolder, int> open_folder(const FilePlace& place) override {
        if (place.confined) {
            auto h = open_confined(place, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE);
            if (!h) return std::unexpected(h.error());
            return OpenFolder(reinterpret_cast<std::intptr_t>(h->release()));
        }
        // FILE_TRAVERSE: names are later opened relative to this handle.
        Handle h(open_path(full_path(place), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS));
        if (!h.valid()) return std::unexpected(error_now());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(error_now());
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(ERROR_DIRECTORY);
        return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()));
    }

    // A link (a name-surrogate reparse point: symbolic link, junction) is opened itself and
    // refused; other reparse points (a cloud file's placeholder folder) are the folder itself.
    std::expected<OpenFolder, int> open_folder_itself(const fs::path& path) override {
        Handle h(open_path(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
        if (!h.valid()) return std::unexpected(error_now());
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
            return std::unexpected(error_now());
        if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(NOT_A_FOLDER);
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag))
            return std::unexpected(NOT_A_FOLDER);
        return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()));
    }

private:
    // The full path of a place, a confined one's through the folder that its walk opened.
    static std::expected<fs::path, int> path_for_replace(const FilePlace& place) {
        if (!place.confined) return full_path(place);
        auto at = confined_parent(place);
        if (!at) return std::unexpected(at.error());
        if (at->name.empty()) return std::unexpected(ERROR_ACCESS_DENIED);  // the root itself
        auto folder = handle_path(at->folder);
        if (!folder) return std::unexpected(error_now());
        return *folder / at->name;
    }

    // A file (not a folder) at the place, opened with `access`; `disposition` as NtCreateFile
    // takes it (FILE_OPEN, FILE_OPEN_IF, FILE_CREATE).
    static std::expected<Handle, int> open_file(const FilePlace& place, ACCESS_MASK access, ULONG disposition) {
        if (place.confined) return open_confined(place, access, disposition, FILE_NON_DIRECTORY_FILE);
        const DWORD how = disposition == FILE_CREATE ? CREATE_NEW : disposition == FILE_OPEN_IF ? OPEN_ALWAYS : OPEN_EXISTING;
        const fs::path path = full_path(place);
        Handle h(open_path(path, access, how, FILE_ATTRIBUTE_NORMAL));
        if (!h.valid()) return std::unexpected(file_failure(error_now(), path));
        return h;
    }

    static std::expected<std::vector<FolderEntry>, int> list_any(const FilePlace& place,
                                                                 std::optional<std::size_t> limit) {
        if (!place.confined) return list(place, limit);
        auto h = open_confined(place, FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
        if (!h) return std::unexpected(h.error());
        return list_handle(h->get(), limit);
    }
};

}  // namespace

FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

// Windows has no resolution beneath a folder of its own: every confined place is walked.
FileSystem& walking_file_system() { return system_file_system(); }

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<std::uint64_t, int> ReadableFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return std::unexpected(error_now());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<FileStatus, int> ReadableFile::status() const {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::unexpected(error_now());
    FileStatus st = status_of_handle(h, info, false);
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return std::unexpected(error_now());
    FILETIME changed{static_cast<DWORD>(basic.ChangeTime.QuadPart), static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32)};
    st.changed = to_file_time(changed);
    return st;
}

std::expected<std::size_t, int> ReadableFile::read_cached_at(std::uint64_t, std::span<char>) const {
    // Windows has no read that fails rather than wait for the disk; such reads are made where
    // waiting is allowed.
    return std::unexpected(WOULD_WAIT);
}

std::expected<std::size_t, int> ReadableFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + filled;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data() + filled, chunk, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(error_now());
        }
        if (n == 0) break;
        filled += n;
    }
    return filled;
}

// Every file the user may open counts as the user's here, as for append_to_file.
std::expected<ReadableFile, int> open_own_regular(const FilePlace& place) {
    Handle h(open_path(full_path(place), GENERIC_READ, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) return std::unexpected(error_now());
    if (is_reparse_point(h.get())) return std::unexpected(static_cast<int>(ERROR_CANT_ACCESS_FILE));
    if (auto regular = regular_only(h.get()); !regular) return std::unexpected(regular.error());
    return ReadableFile(reinterpret_cast<std::intptr_t>(h.release()));
}

std::expected<std::FILE*, int> open_append_stream(const FilePlace& place) {
    HANDLE h = open_path(full_path(place), FILE_APPEND_DATA, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_now());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return std::unexpected(NOT_A_REGULAR_FILE);
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return std::unexpected(static_cast<int>(ERROR_TOO_MANY_OPEN_FILES));
    }
    std::FILE* file = ::_fdopen(fd, "ab");
    if (!file) {
        ::_close(fd);
        return std::unexpected(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    }
    return file;
}

}  // namespace vantrel
