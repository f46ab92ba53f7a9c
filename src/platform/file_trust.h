// Whether anyone but the user could change a file or a folder: the rule ssh applies to its own
// files (OpenSSH's safe_path). A file that the user, or the administrator, owns and that nobody
// else may write can change only when the user changes it; and only when the same holds for every
// folder on the way to it, and every link, can nobody else put another file in its place. Used
// before a program of the user's reads files that decide what it runs (git and its repository's
// configuration). Keeps no state; any thread (one lock orders the reads of the account
// databases that a group-writable file calls for).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vantrel {

// Who besides the user and the administrator could write the file: its owner (another user, who
// may also change its mode), the other members of its group (a group-writable file whose group
// is the user's own primary group, with no other member and the primary group of no other
// account, counts as none), every user, or a user or group that
// the file's access control list lets write (the list as the system applies it: its mask
// limits every entry but the owner's and the others'). A folder's default list, which only
// files made in it later get, does not count: such a file is judged itself when it is read.
// Windows: only the owner is told; access lists are not read (see file_trust-win32.cpp).
enum class OtherWriter { None, Owner, Group, Everyone, ListedUser, ListedGroup };

// Who could write, in words that follow the file's name ("… is writable by every user"); empty
// for None. Every check that refuses a file for its writers names them in these words, so that a
// kind of writer added here is refused, and named, everywhere.
std::string_view other_writer_text(OtherWriter writer);

struct FileTrust {
    FileKind kind = FileKind::Other;
    FileIdentity identity;
    OtherWriter writer = OtherWriter::None;
    // A folder in which only an entry's owner may rename or remove it (POSIX's sticky bit), so
    // that others who may write in it cannot replace the user's entries.
    bool sticky = false;
};

// Of the name at the place itself: a link there is not followed (FileKind::Link). A place with an
// empty path is the folder it is in. The place must not be confined.
std::expected<FileTrust, int> file_trust(const FilePlace& place);

// What trust_path asks of the end of the path.
struct TrustWanted {
    FileKind kind = FileKind::Regular;  // Regular or Folder
    // The end may be missing: then nobody but the user may be able to make it there.
    bool may_be_missing = false;
    // A folder at the end may let others write in it when it is sticky: what lies in it is to be
    // judged on its own.
    bool sticky_will_do = false;
};

// Why a path is not to be trusted.
enum class PathFault {
    Writer,           // `writer` could change it (or, for a folder, put another entry in it)
    NotAFolder,       // a name on the way, or the folder wanted, is something else
    NotARegularFile,  // the file wanted is something else (a pipe, a device, a folder)
    DanglingLink,     // a link names nothing
    TooManyLinks,     // more links on the way than the system follows
    Unchecked,        // the system could not tell (`error`)
};

struct PathDistrust {
    // What failed, by the path that reaches it with every link resolved: a folder on the way, a
    // link, or the end itself.
    std::filesystem::path where;
    PathFault fault = PathFault::Unchecked;
    OtherWriter writer = OtherWriter::None;
    int error = 0;
};

// Why the path was not trusted, in words that follow the name of what failed (`where`): "is
// writable by every user", "is a link that names nothing", ...
std::string path_fault_text(const PathDistrust& distrust);

// The end of a trusted path, held: its place (`folder` and `name`; a folder's own place is the
// folder held open with an empty name), or, for a missing end, the folder where it would be.
struct TrustedPath {
    OpenFolder folder;
    std::filesystem::path name;
    bool exists = false;
    FileIdentity identity;
    // The path of the end with every link resolved (of the folder that would hold a missing end).
    std::filesystem::path path;
};

// The path walked as the system resolves it, from the root down: each folder on the way must be
// the user's or the administrator's and writable by nobody else, except a sticky folder, whose
// next entry must then be the user's or the administrator's (so a missing entry there will not
// do); each link must be the user's or the administrator's, and is resolved where it stands (a
// "..", in the path or in a link, goes up from the folder actually reached); a link that names
// nothing is refused, and so is a chain of more than 40. The end must then be as `wanted` says,
// held by the same rule. `path` must be absolute. Windows: the owner of the end (and of the
// folder that holds it, or, for a missing end, of the nearest folder that exists), links
// resolved by the system.
std::expected<TrustedPath, PathDistrust> trust_path(const std::filesystem::path& path, TrustWanted wanted);

}  // namespace vantrel
