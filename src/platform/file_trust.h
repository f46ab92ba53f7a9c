// Whether anyone but the user could change a file or a folder: the rule ssh applies to its own
// files. A file that the user, or the administrator, owns and that nobody else may write can
// change only when the user changes it. Used before a program of the user's reads files that
// decide what it runs (git and its repository's configuration). Keeps no state; any thread.
#pragma once

#include <expected>

#include "platform/file_system.h"

namespace vantrel {

// Who besides the user and the administrator could write the file: its owner (another user, who
// may also change its mode), the other members of its group (a group-writable file whose group
// is the user's own, with no other member, counts as none), or every user. Windows: only the
// owner is told; access lists are not read (see file_trust-win32.cpp).
enum class OtherWriter { None, Owner, Group, Everyone };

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

}  // namespace vantrel
