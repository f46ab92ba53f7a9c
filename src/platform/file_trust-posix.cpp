#include "platform/file_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vantrel {

namespace {

// A group of the user alone: the user's primary group (a private group, as Debian gives every
// user), with no member but the user. Other accounts whose primary group it is are not looked
// for: that would read every account of the system on each call.
bool group_of_user_alone(gid_t group, uid_t user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd account{};
    passwd* found_account = nullptr;
    while (::getpwuid_r(user, &account, buffer.data(), buffer.size(), &found_account) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found_account || account.pw_gid != group) return false;
    const std::string name = account.pw_name;

    std::vector<char> group_buffer(16384);
    struct group entry {};
    struct group* found_group = nullptr;
    while (::getgrgid_r(group, &entry, group_buffer.data(), group_buffer.size(), &found_group) == ERANGE)
        group_buffer.resize(group_buffer.size() * 2);
    if (!found_group) return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (name != *member) return false;
    return true;
}

}  // namespace

std::expected<FileTrust, int> file_trust(const FilePlace& place) {
    const int folder = place.folder ? static_cast<int>(place.folder->handle()) : AT_FDCWD;
    const char* name = place.path.empty() ? "." : place.path.c_str();
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);

    FileTrust trust;
    trust.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                 : S_ISDIR(st.st_mode) ? FileKind::Folder
                 : S_ISLNK(st.st_mode) ? FileKind::Link
                                       : FileKind::Other;
    trust.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    trust.sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    const uid_t user = ::geteuid();
    if (st.st_uid != user && st.st_uid != 0) trust.writer = OtherWriter::Owner;
    else if (st.st_mode & S_IWOTH) trust.writer = OtherWriter::Everyone;
    else if ((st.st_mode & S_IWGRP) && !group_of_user_alone(st.st_gid, user)) trust.writer = OtherWriter::Group;
    return trust;
}

}  // namespace vantrel
