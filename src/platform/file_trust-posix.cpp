#include "platform/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd-posix.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The account databases are read entry by entry through one position that the whole process
// shares (getpwent, getgrent): a second reader at the same time would make either skip entries,
// and a skipped account could be the one that shares the group. No other part of the program
// reads them so.
std::mutex account_scan_lock;

// Grows `buffer` and asks again while the entry does not fit; whether an entry came, or nullptr
// at the end of the database or on an error (`failed` then).
template <typename Entry, typename Next>
Entry* next_entry(Next next, Entry& entry, std::vector<char>& buffer, bool& failed) {
    Entry* found = nullptr;
    for (;;) {
        const int error = next(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        failed = error != 0 && error != ENOENT;
        return error == 0 ? found : nullptr;
    }
}

// A group of the user alone: the user's primary group (a private group, as Debian gives every
// user) that no other account has as its primary group and no entry of the group database lists
// a member of but the user. Every account is read, once for each check (GroupsOfUser); an
// account database that cannot be read to its end counts as sharing the group. Only the entries
// that the name services list when read one by one are seen so: an account of a service that
// lists none (LDAP through sssd, as set up by default) is not.
bool group_of_user_alone(gid_t group, uid_t user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd account{};
    passwd* found_account = nullptr;
    while (::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found_account) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found_account || account.pw_gid != group) return false;
    const std::string name = account.pw_name;
    auto lists_others = [&name](const struct group& entry) {
        for (char** member = entry.gr_mem; member && *member; ++member)
            if (name != *member) return true;
        return false;
    };

    // Asked for by its id first: a name service that lists no entries when read one by one
    // still answers this, so its member list is seen too.
    struct group entry {};
    struct group* found_group = nullptr;
    int error = 0;
    while ((error = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found_group)) == ERANGE &&
           buffer.size() < (1u << 24))
        buffer.resize(buffer.size() * 2);
    if ((error != 0 && error != ENOENT) || (found_group && lists_others(entry))) return false;

    std::lock_guard lock(account_scan_lock);
    bool failed = false;
    bool alone = true;
    ::setpwent();
    while (alone) {
        passwd* other = next_entry(::getpwent_r, account, buffer, failed);
        if (!other) break;
        // An account of the same user id is the user under another name.
        if (other->pw_gid == group && other->pw_uid != user) alone = false;
    }
    ::endpwent();
    if (!alone || failed) return false;

    // Every entry of the group's id: a database may hold more than one.
    ::setgrent();
    while (alone) {
        struct group* listed = next_entry(::getgrent_r, entry, buffer, failed);
        if (!listed) break;
        if (listed->gr_gid == group && lists_others(*listed)) alone = false;
    }
    ::endgrent();
    return alone && !failed;
}

// The answers of group_of_user_alone met during one check, so that a walk past many folders of
// one group reads the account databases once.
class GroupsOfUser {
public:
    explicit GroupsOfUser(uid_t user) : user_(user) {}
    uid_t user() const { return user_; }
    bool alone(gid_t group) {
        for (const auto& [known, verdict] : known_)
            if (known == group) return verdict;
        const bool verdict = group_of_user_alone(group, user_);
        known_.emplace_back(group, verdict);
        return verdict;
    }

private:
    uid_t user_;
    std::vector<std::pair<gid_t, bool>> known_;
};

// The access control list as the kernel keeps it in the extended attribute
// system.posix_acl_access: a little-endian version (2), then entries of a 16-bit tag, 16-bit
// permissions and a 32-bit id (linux/posix_acl_xattr.h). Read here rather than through libacl,
// which reads the list only of a descriptor open for reading or of a path whose last link it
// follows, while the check holds a descriptor of the name itself (O_PATH).
constexpr std::uint16_t ACL_USER_OBJ_TAG = 0x01, ACL_USER_TAG = 0x02, ACL_GROUP_OBJ_TAG = 0x04,
                        ACL_GROUP_TAG = 0x08, ACL_MASK_TAG = 0x10, ACL_OTHER_TAG = 0x20;
constexpr std::uint16_t ACL_WRITE_PERMISSION = 0x02;
constexpr std::uint32_t ACL_XATTR_VERSION = 2;
constexpr std::size_t ACL_HEADER_BYTES = 4, ACL_ENTRY_BYTES = 8;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Who besides the owner the list lets write; nullopt for a list that cannot be read as one.
std::optional<OtherWriter> acl_writer(std::string_view list, gid_t file_group, GroupsOfUser& groups) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
    if (list.size() < ACL_HEADER_BYTES || (list.size() - ACL_HEADER_BYTES) % ACL_ENTRY_BYTES != 0 ||
        little_endian(bytes, 4) != ACL_XATTR_VERSION)
        return std::nullopt;
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    std::vector<Entry> entries;
    std::uint16_t mask = 0xFFFF;
    for (std::size_t at = ACL_HEADER_BYTES; at < list.size(); at += ACL_ENTRY_BYTES) {
        Entry entry{static_cast<std::uint16_t>(little_endian(bytes + at, 2)),
                    static_cast<std::uint16_t>(little_endian(bytes + at + 2, 2)), little_endian(bytes + at + 4, 4)};
        if (entry.tag == ACL_MASK_TAG) mask = entry.permissions;
        entries.push_back(entry);
    }
    OtherWriter found = OtherWriter::None;
    auto note = [&](OtherWriter writer) {
        if (found == OtherWriter::None) found = writer;
    };
    for (const Entry& entry : entries) {
        // The mask bounds every entry but the owner's and the others'.
        const bool writes = entry.permissions & ACL_WRITE_PERMISSION;
        const bool writes_masked = writes && (mask & ACL_WRITE_PERMISSION);
        switch (entry.tag) {
            case ACL_USER_OBJ_TAG:
            case ACL_MASK_TAG:
                break;
            case ACL_OTHER_TAG:
                if (writes) note(OtherWriter::Everyone);
                break;
            case ACL_GROUP_OBJ_TAG:
                if (writes_masked && !groups.alone(file_group)) note(OtherWriter::Group);
                break;
            case ACL_USER_TAG:
                if (writes_masked && entry.id != groups.user() && entry.id != 0) note(OtherWriter::ListedUser);
                break;
            case ACL_GROUP_TAG:
                if (writes_masked && !groups.alone(static_cast<gid_t>(entry.id))) note(OtherWriter::ListedGroup);
                break;
            default:
                return std::nullopt;
        }
    }
    return found;
}

// The access list of what `fd` (O_PATH, no link) stands for, by its name in /proc: the kernel
// reads no extended attribute through an O_PATH descriptor itself. Empty: the file has none
// beyond its mode bits.
std::expected<std::string, int> access_list(int fd) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    std::string list(256, '\0');
    for (;;) {
        const ssize_t length = ::getxattr(name.c_str(), "system.posix_acl_access", list.data(), list.size());
        if (length >= 0) {
            list.resize(static_cast<std::size_t>(length));
            return list;
        }
        if (errno == ENODATA || errno == ENOTSUP) return std::string();
        if (errno != ERANGE || list.size() >= 64 * 1024) return std::unexpected(errno);
        list.resize(list.size() * 4);
    }
}

FileKind kind_of(const struct stat& st) {
    return S_ISREG(st.st_mode)   ? FileKind::Regular
           : S_ISDIR(st.st_mode) ? FileKind::Folder
           : S_ISLNK(st.st_mode) ? FileKind::Link
                                 : FileKind::Other;
}

// The trust of what `fd` (O_PATH | O_NOFOLLOW) was opened on.
std::expected<FileTrust, int> trust_of(int fd, GroupsOfUser& groups) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    FileTrust trust;
    trust.kind = kind_of(st);
    trust.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    trust.sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (st.st_uid != groups.user() && st.st_uid != 0) {
        trust.writer = OtherWriter::Owner;
        return trust;
    }
    // A link has no permissions of its own: what counts is who owns it and where it stands.
    if (S_ISLNK(st.st_mode)) return trust;
    auto list = access_list(fd);
    if (!list) return std::unexpected(list.error());
    if (!list->empty()) {
        auto writer = acl_writer(*list, st.st_gid, groups);
        if (!writer) return std::unexpected(EINVAL);
        trust.writer = *writer;
        return trust;
    }
    if (st.st_mode & S_IWOTH) trust.writer = OtherWriter::Everyone;
    else if ((st.st_mode & S_IWGRP) && !groups.alone(st.st_gid)) trust.writer = OtherWriter::Group;
    return trust;
}

Fd open_name(int folder, const char* name) {
    return Fd(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<std::string, int> link_target(int link_fd) {
    std::string target(256, '\0');
    for (;;) {
        // An empty name reads the link that the descriptor itself stands for.
        const ssize_t length = ::readlinkat(link_fd, "", target.data(), target.size());
        if (length < 0) return std::unexpected(errno);
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        if (target.size() >= 64 * 1024) return std::unexpected(ENAMETOOLONG);
        target.resize(target.size() * 2);
    }
}

// The names of a path in order; "" and "." left out, ".." kept.
std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

// The kernel's bound on the links that one lookup follows (MAXSYMLINKS).
constexpr int LINKS_FOLLOWED = 40;

// A folder reached on the way down.
struct Level {
    Fd fd;
    fs::path path;
    // Others may add names to it (a sticky folder that others may write in), so a name missing
    // there could still appear.
    OtherWriter adders = OtherWriter::None;
};

// A name still to be resolved, and the link whose target it came from, if any.
struct Pending {
    std::string name;
    std::optional<fs::path> from_link;
};

std::unexpected<PathDistrust> distrust(fs::path where, PathFault fault, OtherWriter writer = OtherWriter::None,
                                       int error = 0) {
    return std::unexpected(PathDistrust{std::move(where), fault, writer, error});
}

}  // namespace

std::expected<FileTrust, int> file_trust(const FilePlace& place) {
    const int folder = place.folder ? static_cast<int>(place.folder->handle()) : AT_FDCWD;
    Fd fd = open_name(folder, place.path.empty() ? "." : place.path.c_str());
    if (fd.get() < 0) return std::unexpected(errno);
    GroupsOfUser groups(::geteuid());
    return trust_of(fd.get(), groups);
}

std::expected<TrustedPath, PathDistrust> trust_path(const fs::path& path, TrustWanted wanted) {
    if (!path.is_absolute()) return distrust(path, PathFault::Unchecked, OtherWriter::None, EINVAL);
    GroupsOfUser groups(::geteuid());
    std::vector<Level> levels;

    // Takes the folder open at `fd` as the next level, by the rule.
    auto enter = [&](Fd fd, fs::path where, const FileTrust& trust, bool last) -> std::expected<void, PathDistrust> {
        if (trust.writer == OtherWriter::Owner) return distrust(where, PathFault::Writer, trust.writer);
        if (trust.writer != OtherWriter::None && (!trust.sticky || (last && !wanted.sticky_will_do)))
            return distrust(where, PathFault::Writer, trust.writer);
        levels.push_back(Level{std::move(fd), std::move(where), trust.writer});
        return {};
    };

    std::deque<Pending> pending;
    for (auto& name : names_of(path.native())) pending.push_back({std::move(name), std::nullopt});
    {
        Fd root = open_name(AT_FDCWD, "/");
        if (root.get() < 0) return distrust("/", PathFault::Unchecked, OtherWriter::None, errno);
        auto trust = trust_of(root.get(), groups);
        if (!trust) return distrust("/", PathFault::Unchecked, OtherWriter::None, trust.error());
        if (auto entered = enter(std::move(root), "/", *trust, pending.empty()); !entered)
            return std::unexpected(entered.error());
    }

    int links = 0;
    while (!pending.empty()) {
        Pending next = std::move(pending.front());
        pending.pop_front();
        if (next.name == "..") {
            // The root is its own parent.
            if (levels.size() > 1) levels.pop_back();
            continue;
        }
        Level& level = levels.back();
        const fs::path where = level.path / next.name;
        Fd fd = open_name(level.fd.get(), next.name.c_str());
        if (fd.get() < 0) {
            const int error = errno;
            if (error != ENOENT) return distrust(where, PathFault::Unchecked, OtherWriter::None, error);
            if (next.from_link) return distrust(*next.from_link, PathFault::DanglingLink);
            if (!wanted.may_be_missing) return distrust(where, PathFault::Unchecked, OtherWriter::None, error);
            // Nothing is read there now; whoever may add a name to this folder could make it.
            if (level.adders != OtherWriter::None) return distrust(level.path, PathFault::Writer, level.adders);
            return TrustedPath{OpenFolder(level.fd.release()), fs::path(next.name), false, {}, level.path};
        }
        auto trust = trust_of(fd.get(), groups);
        if (!trust) return distrust(where, PathFault::Unchecked, OtherWriter::None, trust.error());
        if (trust->kind == FileKind::Link) {
            if (trust->writer == OtherWriter::Owner) return distrust(where, PathFault::Writer, trust->writer);
            if (++links > LINKS_FOLLOWED) return distrust(where, PathFault::TooManyLinks);
            auto target = link_target(fd.get());
            if (!target) return distrust(where, PathFault::Unchecked, OtherWriter::None, target.error());
            if (target->empty()) return distrust(where, PathFault::DanglingLink);
            // Resolved where it stands: from the root when absolute, else from the folder that
            // holds it, and a ".." in it from the folder actually reached.
            if (target->front() == '/') levels.resize(1);
            auto names = names_of(*target);
            for (auto name = names.rbegin(); name != names.rend(); ++name) pending.push_front({std::move(*name), where});
            continue;
        }
        const bool last = pending.empty();
        if (trust->kind == FileKind::Folder) {
            if (auto entered = enter(std::move(fd), where, *trust, last); !entered) return std::unexpected(entered.error());
            continue;
        }
        if (!last) return distrust(where, PathFault::NotAFolder);
        if (trust->kind != FileKind::Regular || wanted.kind != FileKind::Regular)
            return distrust(where, wanted.kind == FileKind::Folder ? PathFault::NotAFolder : PathFault::NotARegularFile);
        if (trust->writer != OtherWriter::None) return distrust(where, PathFault::Writer, trust->writer);
        return TrustedPath{OpenFolder(level.fd.release()), fs::path(next.name), true, trust->identity, where};
    }
    // The path ends at a folder.
    Level& end = levels.back();
    if (wanted.kind != FileKind::Folder) return distrust(end.path, PathFault::NotARegularFile);
    struct stat st {};
    if (::fstat(end.fd.get(), &st) != 0) return distrust(end.path, PathFault::Unchecked, OtherWriter::None, errno);
    const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return TrustedPath{OpenFolder(end.fd.release()), fs::path(), true, identity, end.path};
}

}  // namespace vantrel
