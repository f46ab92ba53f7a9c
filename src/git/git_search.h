// Where git's own search for a repository, started in a granted folder, ends: found here first,
// the way git looks (gitrepository-layout, and the order of git's setup), so that whatever git
// reads on its way and from the repository it finds is checked before any git run reads it. git
// reads a repository's configuration, includes and all, while it searches. On the way only the
// few small files that git reads to tell a repository folder are read here (HEAD, commondir),
// each as a regular file and without waiting: a pipe there, which would hold git until someone
// fed it, is refused. Safe on any thread; blocks for the file-system calls only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace vantrel {

// The top of the work tree that git's search finds.
struct GitWorkTree {
    OpenFolder top;                  // reached from the granted folder through "..", held open
    std::filesystem::path top_path;  // the granted folder's path, less the names climbed
    std::filesystem::path up;        // the top from the granted folder: "." or "..", "../.." and so on
};

// Looks in the granted folder held open (found at `folder_path`), then in each folder above it:
// the first that holds a .git (a file, which names the repository, or a repository folder) is
// the top. The search ends with nothing at a folder that is itself a repository folder (git takes
// no bare repository that it finds by looking around), at one that would stop git with an error
// (an unreadable commondir), at the root, or where the file system changes (git is never told to
// cross). A repository folder has a HEAD that names a branch under refs/ or a commit (a link
// counts: git reads where it points, which is not read here), and objects and refs in its
// common repository. Failure: the refusal (git/git_files.h) of a HEAD or commondir that is
// not a regular file, or of a folder looked into before the top that fails check_searched_folder.
std::expected<std::optional<GitWorkTree>, std::string> find_git_work_tree(const OpenFolder& folder,
                                                                           const std::filesystem::path& folder_path);

}  // namespace vantrel
