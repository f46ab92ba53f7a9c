#include "platform/file_system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/win32_support.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// A missing folder on the way reports as a missing file, as ENOENT covers both on POSIX.
int error_now() {
    const int code = last_error();
    return code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code;
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

// The folder's current path, as the system resolves its handle.
std::optional<fs::path> handle_path(HANDLE h) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
        buffer.resize(n + 1);
    }
}

// The place as one path. Windows names files by path, so a place in an open folder is reached
// through the folder's present path.
fs::path full_path(const FilePlace& place) {
    if (!place.folder || place.path.is_absolute()) return place.path;
    auto base = handle_path(reinterpret_cast<HANDLE>(place.folder->handle()));
    return base ? *base / place.path : place.path;
}

// A confined place's path must stay beneath its folder. Windows resolves names from the start
// of a path only, so the check is made on the path as it stands: no ".." and no link (reparse
// point) on the way beneath the folder. Another process may still swap a folder on the way for
// a link between this check and the use.
std::optional<int> confinement_error(const FilePlace& place) {
    if (!place.confined) return std::nullopt;
    if (place.path.is_absolute() || place.path.has_root_name() || !place.folder) return LEAVES_FOLDER;
    auto base = handle_path(reinterpret_cast<HANDLE>(place.folder->handle()));
    if (!base) return last_error();
    fs::path walked = *base;
    for (const auto& part : place.path) {
        if (part == L"..") return LEAVES_FOLDER;
        if (part == L"." || part.empty()) continue;
        walked /= part;
        const DWORD attributes = GetFileAttributesW(walked.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) break;  // nothing further can be a link
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LEAVES_FOLDER;
    }
    return std::nullopt;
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

std::expected<FileStatus, int> status_through(const fs::path& path, bool follow) {
    Handle h(open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!h.valid()) return std::unexpected(error_now());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(error_now());
    if (GetFileType(h.get()) != FILE_TYPE_DISK) info.dwFileAttributes |= FILE_ATTRIBUTE_DEVICE;
    const ULONGLONG size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return status_of(info.dwFileAttributes, size, info.ftLastWriteTime, !follow);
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

class SystemFileSystem : public FileSystem {
public:
    std::expected<FileStatus, int> status(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        return status_through(full_path(place), true);
    }

    std::expected<FileStatus, int> link_status(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        return status_through(full_path(place), false);
    }

    // The final path as the system gives it, in the \\?\ form.
    std::expected<fs::path, int> canonical(const fs::path& path) override {
        Handle h(open_path(fs::absolute(path), FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (!h.valid()) return std::unexpected(error_now());
        auto final_path = handle_path(h.get());
        if (!final_path) return std::unexpected(error_now());
        return *final_path;
    }

    std::expected<void, int> create_folders(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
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
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        return list(place, std::nullopt);
    }

    std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                   std::size_t max_entries) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        return list(place, max_entries);
    }

    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        Handle h(open_path(full_path(place), GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN));
        if (!h.valid()) return std::unexpected(error_now());
        LARGE_INTEGER size{};
        if (GetFileSizeEx(h.get(), &size)) out.reserve(out.size() + static_cast<std::size_t>(size.QuadPart) + 1);
        for (;;) {
            const std::size_t before = out.size();
            const std::size_t room = std::max<std::size_t>(out.capacity() - before, 65536);
            out.resize(before + room);
            DWORD n = 0;
            const BOOL ok = ReadFile(h.get(), out.data() + before, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &n, nullptr);
            out.resize(before + (ok ? n : 0));
            if (!ok) return std::unexpected(error_now());
            if (n == 0) return {};
        }
    }

    std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        Handle h(open_path(full_path(place), GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
        if (!h.valid()) return std::unexpected(error_now());
        if (auto written = write_all(h.get(), bytes); !written) return written;
        if (sync && !FlushFileBuffers(h.get())) return std::unexpected(error_now());
        return {};
    }

    // CREATE_NEW refuses whatever stands at the name, a link included. The file inherits the
    // folder's access list, which in the user's own folders grants the user alone.
    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                         NewFileAccess) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        Handle h(open_path(full_path(place), GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
        if (!h.valid()) return std::unexpected(error_now());
        if (auto written = write_all(h.get(), bytes); !written) return written;
        if (sync && !FlushFileBuffers(h.get())) return std::unexpected(error_now());
        return {};
    }

    std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        Handle h(open_path(full_path(place), FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
        if (!h.valid()) return std::unexpected(error_now());
        return write_all(h.get(), bytes);
    }

    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        const fs::path path = full_path(place);
        Handle h(open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (!h.valid()) return std::unexpected(error_now());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(error_now());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(ERROR_ACCESS_DENIED);
        if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::unexpected(NOT_A_REGULAR_FILE);
        return ReadableFile(reinterpret_cast<std::intptr_t>(h.release()));
    }

    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        if (auto bad = confinement_error(from)) return std::unexpected(*bad);
        if (auto bad = confinement_error(to)) return std::unexpected(*bad);
        if (!MoveFileExW(full_path(from).c_str(), full_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
            return std::unexpected(error_now());
        return {};
    }

    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        if (auto bad = confinement_error(from)) return std::unexpected(*bad);
        if (auto bad = confinement_error(to)) return std::unexpected(*bad);
        if (!MoveFileExW(full_path(from).c_str(), full_path(to).c_str(), 0)) return std::unexpected(error_now());
        return {};
    }

    std::expected<void, int> remove_file(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        if (!DeleteFileW(full_path(place).c_str())) return std::unexpected(error_now());
        return {};
    }

    // Windows flushes folder entries with the file system's own journal; there is no call for it.
    void sync_parent_folder(const FilePlace&) override {}

    std::expected<OpenFolder, int> open_folder(const FilePlace& place) override {
        if (auto bad = confinement_error(place)) return std::unexpected(*bad);
        Handle h(open_path(full_path(place), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS));
        if (!h.valid()) return std::unexpected(error_now());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h.get(), &info)) return std::unexpected(error_now());
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(ERROR_DIRECTORY);
        return OpenFolder(reinterpret_cast<std::intptr_t>(h.release()));
    }
};

}  // namespace

FileSystem& system_file_system() {
    static SystemFileSystem files;
    return files;
}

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

std::FILE* open_append_stream(const std::filesystem::path& path) {
    HANDLE h = open_path(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "ab");
    if (!file) ::_close(fd);
    return file;
}

}  // namespace vantrel
