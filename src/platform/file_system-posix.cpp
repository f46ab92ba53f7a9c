#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/descriptor_write-posix.h"
#include "platform/memory.h"
#include "platform/unique_fd-posix.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

int folder_of(const FilePlace& place) {
    return place.folder ? static_cast<int>(place.folder->handle()) : AT_FDCWD;
}

// An empty path names the folder of the place itself.
const char* name_of(const FilePlace& place) { return place.path.empty() ? "." : place.path.c_str(); }

std::expected<void, int> sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return {};
}

std::expected<struct stat, int> stat_at(int folder, const char* name, int flags = 0) {
    struct stat st {};
    if (::fstatat(folder, name, &st, flags) != 0) return std::unexpected(errno);
    return st;
}

std::expected<struct stat, int> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return st;
}

// A folder, NOT_A_REGULAR_FILE or nothing, for what a descriptor was opened on.
std::expected<struct stat, int> regular_only(int fd) {
    auto st = stat_fd(fd);
    if (!st) return st;
    if (S_ISDIR(st->st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st->st_mode)) return std::unexpected(NOT_A_REGULAR_FILE);
    return st;
}

FileStatus status_of(const struct stat& st) {
    FileStatus out;
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Folder
               : S_ISLNK(st.st_mode) ? FileKind::Link
                                     : FileKind::Other;
    out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const std::chrono::sys_time<std::chrono::nanoseconds> modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    out.modified = std::chrono::file_clock::from_sys(modified);
    const std::chrono::sys_time<std::chrono::nanoseconds> changed{std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                  std::chrono::nanoseconds(st.st_ctim.tv_nsec)};
    out.changed = std::chrono::file_clock::from_sys(changed);
    out.permissions = static_cast<fs::perms>(st.st_mode & 07777);
    out.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    out.owned_by_user = st.st_uid == ::geteuid();
    return out;
}

// A regular file of the user's own, for what a descriptor opened to write at a name that
// someone else may have prepared.
std::expected<void, int> own_regular_only(int fd) {
    auto st = regular_only(fd);
    if (!st) return std::unexpected(st.error());
    if (st->st_uid != ::geteuid()) return std::unexpected(OWNED_BY_ANOTHER_USER);
    return {};
}

// The names of a confined place's path, "." dropped; LEAVES_FOLDER for a path that starts at
// a root or climbs with "..": the paths confined here are already resolved, so such a path can
// only be an attempt to leave.
std::expected<std::vector<std::string>, int> confined_names(const fs::path& path) {
    if (path.is_absolute() || path.has_root_path()) return std::unexpected(LEAVES_FOLDER);
    std::vector<std::string> names;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::unexpected(LEAVES_FOLDER);
        names.push_back(part.native());
    }
    return names;
}

bool is_link_at(int folder, const char* name) {
    auto st = stat_at(folder, name, AT_SYMLINK_NOFOLLOW);
    return st && S_ISLNK(st->st_mode);
}

// The kernel's own resolution beneath a folder (Linux 5.6 on), which follows no link, as the
// walk below. ENOSYS where it is missing.
int open_beneath_by_kernel(int root, const char* path, int flags, mode_t mode) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // No link at all: the paths confined are resolved already, so a link met now was put in
    // the way since, by someone who may share the folder (grants/grants.h).
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int tries = 0;; ++tries) {
        const long fd = ::syscall(SYS_openat2, root, path, &how, sizeof how);
        // EAGAIN: a rename elsewhere raced the lookup; it is safe to look again.
        if (fd < 0 && errno == EAGAIN && tries < 8) continue;
        if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = LEAVES_FOLDER;
        return static_cast<int>(fd);
    }
#else
    (void)root, (void)path, (void)flags, (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

// The same by hand: each name opened in the one before without following a link, so any link
// on the way is refused.
std::expected<Fd, int> open_beneath_by_walk(int root, const fs::path& path, int flags, mode_t mode) {
    auto names = confined_names(path);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) {
        Fd fd(::openat(root, ".", flags | O_CLOEXEC, mode));
        if (fd.fd < 0) return std::unexpected(errno);
        return fd;
    }
    Fd current;
    int at = root;
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        const char* name = (*names)[i].c_str();
        Fd next(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            const int error = errno;
            return std::unexpected(is_link_at(at, name) ? LEAVES_FOLDER : error);
        }
        current = std::move(next);
        at = current.fd;
    }
    const char* last = names->back().c_str();
    Fd fd(::openat(at, last, flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) {
        const int error = errno;
        return std::unexpected(error == ELOOP || is_link_at(at, last) ? LEAVES_FOLDER : error);
    }
    // O_PATH opens a link itself rather than refusing it.
    if (flags & O_PATH) {
        auto st = stat_fd(fd.fd);
        if (!st) return std::unexpected(st.error());
        if (S_ISLNK(st->st_mode)) return std::unexpected(LEAVES_FOLDER);
    }
    return fd;
}

// The entries of an open folder, which it takes over; TOO_LARGE once there are more than
// max_entries.
std::expected<std::vector<FolderEntry>, int> list_entries(Fd fd, std::size_t max_entries) {
    DIR* dir = ::fdopendir(fd.fd);
    if (!dir) return std::unexpected(errno);
    fd.release();
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;  // the end, or the enumeration failed: what was read is the listing
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
            is_folder = S_ISDIR(st.st_mode);
        }
        if (entries.size() == max_entries) {
            ::closedir(dir);
            return std::unexpected(TOO_LARGE);
        }
        entries.push_back({fs::path(name), is_folder});
    }
    ::closedir(dir);
    return entries;
}

// Whether a link may be followed by Linux's protected_symlinks rule: always outside a sticky
// folder that others may write in; there only a link of the user's own or of the folder's owner.
bool may_follow_link(const struct stat& link, const struct stat& folder) {
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// A link that only its owner can point elsewhere: the user's own or the administrator's.
bool link_of_user_or_root(const struct stat& link) { return link.st_uid == ::geteuid() || link.st_uid == 0; }

// realpath(3) of `folder`, then of `below` from there, with the rule above: every name looked at
// without following it, and each link's target put in its place, up to the system's limit of
// links on one path. `judge_beneath`: once the walk has reached the names of `below`, every link
// it meets, wherever the walk has got to, must also be of the user or of root.
std::expected<fs::path, ResolveFailure> resolve_links(const fs::path& folder, const fs::path& below,
                                                     bool judge_beneath) {
    std::vector<std::string> pending;  // the names still to resolve, the next one last
    auto push_names = [&pending](const fs::path& names) {
        std::vector<std::string> in_order;
        for (const auto& name : names.relative_path()) in_order.push_back(name.native());
        pending.insert(pending.end(), in_order.rbegin(), in_order.rend());
    };
    auto fail = [](int code) { return std::unexpected(ResolveFailure{code, {}}); };
    if (folder.empty()) return fail(ENOENT);  // names nothing, not the working folder
    if (below.has_root_path()) return fail(EINVAL);
    std::string resolved = "/";
    // The names of `below` lie beneath those of `folder` in the stack: the walk reaches them
    // when the stack has shrunk below their count.
    for (const auto& name : below) pending.insert(pending.begin(), name.native());
    const std::size_t names_beneath = pending.size();
    if (folder.is_absolute()) {
        push_names(folder);
    } else {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec) return fail(ec.value());
        push_names(here / folder);
    }
    bool beneath = false;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        beneath = beneath || pending.size() < names_beneath;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = fs::path(resolved).parent_path().native();
            continue;
        }
        std::string next = resolved == "/" ? "/" + name : resolved + "/" + name;
        auto st = stat_at(AT_FDCWD, next.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!st) return fail(st.error());
        if (!S_ISLNK(st->st_mode)) {
            // A name below something that is not a folder: the lookup of that name fails.
            if (!S_ISDIR(st->st_mode) && !pending.empty()) return fail(ENOTDIR);
            resolved = std::move(next);
            continue;
        }
        if (++links > 40) return fail(ELOOP);
        if (judge_beneath && beneath && !link_of_user_or_root(*st))
            return std::unexpected(ResolveFailure{LINK_OF_ANOTHER_USER, fs::path(next)});
        auto holder = stat_at(AT_FDCWD, resolved.c_str());
        if (!holder) return fail(holder.error());
        if (!may_follow_link(*st, *holder)) return fail(EACCES);
        std::string target(static_cast<std::size_t>(st->st_size > 0 ? st->st_size : 0) + 256, '\0');
        for (;;) {
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length < 0) return fail(errno);
            if (static_cast<std::size_t>(length) < target.size()) {
                target.resize(static_cast<std::size_t>(length));
                break;
            }
            // Filled to the end, so perhaps cut: the link was replaced by a longer one since it
            // was looked at, or the system tells no size for it (/proc).
            if (target.size() >= 64 * 1024) return fail(ENAMETOOLONG);
            target.resize(target.size() * 2);
        }
        if (target.empty()) return fail(ENOENT);
        if (target.front() == '/') resolved = "/";
        push_names(fs::path(target));
    }
    return fs::path(resolved);
}

class SystemFileSystem final : public FileSystem {
public:
    explicit SystemFileSystem(bool kernel_beneath) : kernel_beneath_(kernel_beneath) {}

    std::expected<FileStatus, int> status(const FilePlace& place) override {
        if (place.confined) {
            auto fd = open_place(place, O_PATH);
            if (!fd) return std::unexpected(fd.error());
            auto st = stat_fd(fd->fd);
            if (!st) return std::unexpected(st.error());
            return status_of(*st);
        }
        auto st = stat_at(folder_of(place), name_of(place));
        if (!st) return std::unexpected(st.error());
        return status_of(*st);
    }

    std::expected<FileStatus, int> link_status(const FilePlace& place) override {
        auto at = parent_of(place);
        if (!at) return std::unexpected(at.error());
        auto st = stat_at(at->folder, at->name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!st) return std::unexpected(st.error());
        return status_of(*st);
    }

    std::expected<fs::path, int> canonical(const fs::path& path) override {
        auto resolved = resolve_links(path, {}, /*judge_beneath=*/false);
        if (!resolved) return std::unexpected(resolved.error().code);
        return std::move(*resolved);
    }

    std::expected<fs::path, ResolveFailure> canonical_beneath(const fs::path& folder, const fs::path& below) override {
        return resolve_links(folder, below, /*judge_beneath=*/true);
    }

    std::expected<void, int> create_folders(const FilePlace& place) override {
        if (place.confined) return create_confined_folders(place);
        const int folder = folder_of(place);
        // The missing folders, innermost first; a name that does not resolve (ENOENT, or
        // ENOTDIR for a file along the way) is missing until a folder or a file is met.
        std::vector<fs::path> missing;
        fs::path at = place.path;
        if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();  // a trailing separator
        while (!at.empty()) {
            const auto name = at.filename();
            if (name == "." || name == "..") {
                at = at.parent_path();
                continue;
            }
            auto st = stat_at(folder, at.c_str());
            if (st) {
                if (!S_ISDIR(st->st_mode)) return std::unexpected(ENOTDIR);
                break;
            }
            if (st.error() != ENOENT && st.error() != ENOTDIR) return std::unexpected(st.error());
            missing.push_back(at);
            const auto parent = at.parent_path();
            if (parent == at) break;  // the root itself is missing
            at = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdirat(folder, it->c_str(), 0777) == 0) continue;
            const int error = errno;
            // Made meanwhile by someone else: fine when it is a folder.
            auto st = stat_at(folder, it->c_str());
            if (error == EEXIST && st && S_ISDIR(st->st_mode)) continue;
            return std::unexpected(error);
        }
        return {};
    }

    std::expected<std::vector<FolderEntry>, int> list_folder(const FilePlace& place) override {
        auto fd = open_place(place, O_RDONLY | O_DIRECTORY);
        if (!fd) return std::unexpected(fd.error());
        return list_entries(std::move(*fd), std::numeric_limits<std::size_t>::max());
    }

    std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                   std::size_t max_entries) override {
        auto fd = open_place(place, O_RDONLY | O_DIRECTORY);
        if (!fd) return std::unexpected(fd.error());
        return list_entries(std::move(*fd), max_entries);
    }

    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        // Without O_NONBLOCK, opening a pipe would wait for a writer; for regular files the flag
        // changes nothing.
        auto f = open_place(place, O_RDONLY | O_NONBLOCK);
        if (!f) return std::unexpected(f.error());
        auto st = regular_only(f->fd);
        if (!st) return std::unexpected(st.error());
        // The size is a hint: the file may grow or shrink while we read it. One byte more than
        // the hint lets the end of the file show without another round.
        const std::uint64_t hint = st->st_size > 0 ? static_cast<std::uint64_t>(st->st_size) : 0;
        if (const auto memory = physical_memory_bytes(); memory != 0 && hint >= memory) return std::unexpected(ENOMEM);
        std::size_t want = static_cast<std::size_t>(hint) + 1;
        int error = 0;
        try {
            for (;;) {
                const std::size_t before = out.size();
                bool at_end = false;
                // Room the caller reserved beyond the file (for later growth in place) is mapped too.
                const std::size_t room = std::max(out.capacity(), before + want);
                // Bytes land straight in the string: no zero-filling of a large buffer first.
                out.resize_and_overwrite(before + want, [&](char* data, std::size_t size) {
                    prepare_large_buffer(data + before, room - before);
                    std::size_t used = before;
                    while (used < size) {
                        ssize_t n = ::read(f->fd, data + used, size - used);
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            error = errno;
                            break;
                        }
                        if (n == 0) {
                            at_end = true;
                            break;
                        }
                        used += static_cast<std::size_t>(n);
                    }
                    return used;
                });
                if (error != 0) return std::unexpected(error);
                if (at_end) return {};
                want = out.size() + 65536;  // the file grew: keep reading in larger steps
            }
        } catch (const std::bad_alloc&) {
            return std::unexpected(ENOMEM);
        } catch (const std::length_error&) {
            return std::unexpected(ENOMEM);
        }
    }

    std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
        return write_in_place(place, bytes, sync, /*own_only=*/false);
    }

    std::expected<void, int> write_own_file(const FilePlace& place, std::string_view bytes) override {
        return write_in_place(place, bytes, /*sync=*/false, /*own_only=*/true);
    }

    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                         NewFileAccess access, std::optional<fs::perms> permissions) override {
        auto at = parent_of(place);
        if (!at) return std::unexpected(at.error());
        const mode_t mode = access == NewFileAccess::UserOnly ? 0600 : 0666;
        // O_EXCL also refuses a link at the name, dangling or not.
        Fd f(::openat(at->folder, at->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (f.fd < 0) return std::unexpected(errno);
        if (auto written = write_all_to(f.fd, bytes); !written) return written;
        if (permissions && ::fchmod(f.fd, static_cast<mode_t>(*permissions) & 07777) != 0) return std::unexpected(errno);
        if (sync) {
            if (auto synced = sync_fd(f.fd); !synced) return synced;
        }
        if (::close(f.release()) != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }

    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        auto fd = open_place(place, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::unexpected(fd.error());
        if (auto st = regular_only(fd->fd); !st) return std::unexpected(st.error());
        return ReadableFile(fd->release());
    }

    std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) override {
        auto f = open_place(place, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (!f) return std::unexpected(f.error());
        if (auto own = own_regular_only(f->fd); !own) return own;
        return write_all_to(f->fd, bytes);
    }

    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        auto source = parent_of(from);
        if (!source) return std::unexpected(source.error());
        auto target = parent_of(to);
        if (!target) return std::unexpected(target.error());
        if (::renameat(source->folder, source->name.c_str(), target->folder, target->name.c_str()) != 0)
            return std::unexpected(errno);
        return {};
    }

    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        auto source = parent_of(from);
        if (!source) return std::unexpected(source.error());
        auto target = parent_of(to);
        if (!target) return std::unexpected(target.error());
        const char* old_name = source->name.c_str();
        const char* new_name = target->name.c_str();
        if (::renameat2(source->folder, old_name, target->folder, new_name, RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::unexpected(errno);
        // File systems without the flag: a hard link never replaces either, then the old name goes.
        if (::linkat(source->folder, old_name, target->folder, new_name, 0) != 0) return std::unexpected(errno);
        (void)::unlinkat(source->folder, old_name, 0);  // the new name is in place; a leftover old name is harmless
        return {};
    }

    std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) override {
        auto first = parent_of(a);
        if (!first) return std::unexpected(first.error());
        auto second = parent_of(b);
        if (!second) return std::unexpected(second.error());
        if (::renameat2(first->folder, first->name.c_str(), second->folder, second->name.c_str(), RENAME_EXCHANGE) == 0)
            return {};
        // EINVAL: a file system without the flag (the names are files of one folder, so no other
        // cause applies); ENOSYS: a kernel without renameat2.
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return std::unexpected(CANNOT_EXCHANGE);
        return std::unexpected(errno);
    }

    std::expected<void, int> remove_file(const FilePlace& place) override {
        auto at = parent_of(place);
        if (!at) return std::unexpected(at.error());
        if (::unlinkat(at->folder, at->name.c_str(), 0) != 0) return std::unexpected(errno);
        return {};
    }

    void sync_parent_folder(const FilePlace& place) override {
        FilePlace parent = place.parent();
        if (!parent.confined && parent.path.empty()) parent.path = ".";
        auto fd = open_place(parent, O_RDONLY | O_DIRECTORY);
        if (!fd) return;
        (void)sync_fd(fd->fd);  // best effort, as the interface says
    }

    std::expected<OpenFolder, int> open_folder(const FilePlace& place) override {
        auto fd = open_place(place, O_RDONLY | O_DIRECTORY);
        if (!fd) return std::unexpected(fd.error());
        return OpenFolder(fd->release());
    }

    std::expected<OpenFolder, int> open_folder_itself(const fs::path& path) override {
        // O_PATH with O_NOFOLLOW opens a link itself, so that it can be told from the folder.
        Fd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (at.fd < 0) return std::unexpected(errno);
        auto st = stat_fd(at.fd);
        if (!st) return std::unexpected(st.error());
        if (!S_ISDIR(st->st_mode)) return std::unexpected(NOT_A_FOLDER);
        // "." of the folder just opened is that folder: no name is looked up again.
        Fd folder(::openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd < 0) return std::unexpected(errno);
        return OpenFolder(folder.release());
    }

private:
    std::expected<void, int> write_in_place(const FilePlace& place, std::string_view bytes, bool sync,
                                            bool own_only) const {
        // Opened without truncating, so that what is found there is looked at before it changes;
        // O_NONBLOCK keeps a pipe from holding the open.
        // A link at the name is not followed by the write in place of another's file either: in
        // a shared folder someone else may have planted it there, pointing at the user's file.
        auto f = open_place(place, O_WRONLY | O_CREAT | O_NONBLOCK | (own_only ? O_NOFOLLOW : 0), 0666);
        if (!f) return std::unexpected(f.error());
        auto st = regular_only(f->fd);
        if (!st) return std::unexpected(st.error());
        if (own_only && st->st_uid != ::geteuid()) return std::unexpected(OWNED_BY_ANOTHER_USER);
        if (own_only) {
            // The old bytes past the new ones go only once the new ones are whole.
            if (auto written = write_all_to(f->fd, bytes); !written) return written;
            if (::ftruncate(f->fd, static_cast<off_t>(bytes.size())) != 0) return std::unexpected(errno);
        } else {
            if (::ftruncate(f->fd, 0) != 0) return std::unexpected(errno);
            if (auto written = write_all_to(f->fd, bytes); !written) return written;
        }
        if (sync) {
            if (auto synced = sync_fd(f->fd); !synced) return synced;
        }
        // A close error after a successful fsync cannot lose data; without fsync it may report
        // a deferred write error, which we pass on.
        if (::close(f->release()) != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }

    // A descriptor of the place itself, opened with `flags` (close-on-exec added).
    std::expected<Fd, int> open_place(const FilePlace& place, int flags, mode_t mode = 0) const {
        if (!place.confined) {
            Fd fd(::openat(folder_of(place), name_of(place), flags | O_CLOEXEC, mode));
            if (fd.fd < 0) return std::unexpected(errno);
            return fd;
        }
        const int root = folder_of(place);
        if (kernel_beneath_) {
            Fd fd(open_beneath_by_kernel(root, name_of(place), flags | O_CLOEXEC, mode));
            if (fd.fd >= 0) return fd;
            if (errno != ENOSYS) return std::unexpected(errno);
        }
        return open_beneath_by_walk(root, place.path, flags, mode);
    }

    // The folder that holds a place's last name, and that name: for the operations that act on
    // a name itself (a rename, a removal, a new file, a link's own status) and never follow it.
    struct NameAt {
        Fd owned;        // the holding folder when it had to be opened
        int folder = AT_FDCWD;
        std::string name;
    };

    std::expected<NameAt, int> parent_of(const FilePlace& place) const {
        NameAt at;
        if (!place.confined) {
            at.folder = folder_of(place);
            at.name = name_of(place);
            return at;
        }
        auto names = confined_names(place.path);
        if (!names) return std::unexpected(names.error());
        if (names->empty()) {  // the root itself, which has no name within it
            at.folder = folder_of(place);
            at.name = ".";
            return at;
        }
        at.name = names->back();
        names->pop_back();
        if (names->empty()) {
            at.folder = folder_of(place);
            return at;
        }
        fs::path holder;
        for (const auto& name : *names) holder /= name;
        auto fd = open_place(FilePlace::within(*place.folder, holder), O_PATH | O_DIRECTORY);
        if (!fd) return std::unexpected(fd.error());
        at.owned = std::move(*fd);
        at.folder = at.owned.fd;
        return at;
    }

    // Each missing folder made inside the one before, which is then opened without following
    // a link: a link put in the way meanwhile is refused, not followed out.
    std::expected<void, int> create_confined_folders(const FilePlace& place) const {
        auto names = confined_names(place.path);
        if (!names) return std::unexpected(names.error());
        Fd current;
        int at = folder_of(place);
        for (const auto& name : *names) {
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
            Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0) {
                const int error = errno;
                return std::unexpected(is_link_at(at, name.c_str()) ? LEAVES_FOLDER : error);
            }
            current = std::move(next);
            at = current.fd;
        }
        return {};
    }

    bool kernel_beneath_;
};

}  // namespace

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

ReadableFile::~ReadableFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<std::uint64_t, int> ReadableFile::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileStatus, int> ReadableFile::status() const {
    auto st = stat_fd(static_cast<int>(handle_));
    if (!st) return std::unexpected(st.error());
    return status_of(*st);
}

std::expected<std::size_t, int> ReadableFile::read_cached_at(std::uint64_t offset, std::span<char> buffer) const {
    std::size_t used = 0;
    while (used < buffer.size()) {
        struct iovec room {buffer.data() + used, buffer.size() - used};
        ssize_t n = ::preadv2(static_cast<int>(handle_), &room, 1, static_cast<off_t>(offset + used), RWF_NOWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: not in memory; EOPNOTSUPP: a file system that cannot tell.
            if (errno == EAGAIN || errno == EOPNOTSUPP) return std::unexpected(WOULD_WAIT);
            return std::unexpected(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

std::expected<std::size_t, int> ReadableFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    std::size_t used = 0;
    while (used < buffer.size()) {
        ssize_t n = ::pread(static_cast<int>(handle_), buffer.data() + used, buffer.size() - used,
                            static_cast<off_t>(offset + used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

FileSystem& system_file_system() {
    static SystemFileSystem files(/*kernel_beneath=*/true);
    return files;
}

FileSystem& walking_file_system() {
    static SystemFileSystem files(/*kernel_beneath=*/false);
    return files;
}

std::expected<std::FILE*, int> open_append_stream(const FilePlace& place) {
    // O_NONBLOCK: a pipe planted at the path must not hold the open until it has a reader.
    Fd fd(::openat(folder_of(place), name_of(place), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                   0600));
    if (fd.fd < 0) return std::unexpected(errno);
    if (auto own = own_regular_only(fd.fd); !own) return std::unexpected(own.error());
    std::FILE* file = ::fdopen(fd.fd, "a");
    if (!file) return std::unexpected(errno);
    fd.release();
    return file;
}

std::expected<ReadableFile, int> open_own_regular(const FilePlace& place) {
    Fd fd(::openat(folder_of(place), name_of(place), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return std::unexpected(errno);
    if (auto own = own_regular_only(fd.fd); !own) return std::unexpected(own.error());
    return ReadableFile(fd.release());
}

std::expected<void, int> write_all_to(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(WRITE_MADE_NO_PROGRESS);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vantrel
