// The rule on the files from which git reads a repository's configuration, checked before git
// runs on it: the .git folder and the folder that holds it, the repository that a .git file
// names (a linked work tree's), the configuration files (config, config.worktree and every file
// that they include) and the folders that hold them must be the user's (or the administrator's)
// and writable by nobody else (platform/file_trust.h). A folder in which others may write but not
// replace the user's entries (a sticky one) may hold a file that exists. git reads these files
// again at every run, and what it read at one run decides what the next one starts; with this rule
// only the user can change them in between. Safe on any thread; blocks for the file-system calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/git_guard.h"
#include "platform/file_system.h"

namespace vantrel {

// Every refusal begins so, then names the file and why: "{path} belongs to another user.",
// "{path} is writable by every user.", "{path} is writable by other members of its group.",
// "{path} is a link.", "{path} is not a regular file.", "{path} is not a folder.", or, for the
// folder of a file, "{folder} ..., and git reads {file} from there."
inline constexpr std::string_view GIT_FILES_REFUSAL = "git does not run on this repository: ";

// The folders and files of the repository whose work tree's top is held open (`top`, found at
// `top_path`): the top, its .git folder, or its .git file and the repository that it names, the
// common repository that a `commondir` file names, and their config and config.worktree.
std::expected<void, std::string> check_repository_files(const OpenFolder& top, const std::filesystem::path& top_path);

// The files that the listing shows entries of the repository's own configuration read from, and
// every file that an include of it names (include.path, includeIf.<condition>.path, whatever the
// condition), read or not; one that is missing must lie in a folder where only the user could
// make it. `home` expands a leading "~/".
std::expected<void, std::string> check_config_files(const std::vector<GitConfigEntry>& entries,
                                                    const std::filesystem::path& top_path,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace vantrel
