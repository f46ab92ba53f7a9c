// The rule on the files from which git reads a repository's configuration, checked before git
// runs on it: the top of the work tree and its .git folder, the repository that a .git file
// names (a linked work tree's), the configuration files (config, config.worktree and every file
// that they include), every folder on the way to them from the root and every link on that way
// (resolved as the system resolves it, platform/file_trust.h's trust_path) must be the user's (or
// the administrator's) and writable by nobody else. A folder in which others may write but not
// replace the user's entries (a sticky one) may hold an entry of the user's that exists. git
// reads these files again at every run, and what it read at one run decides what the next one
// starts; with this rule only the user can change them in between. Safe on any thread; blocks
// for the file-system calls.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_guard.h"
#include "platform/file_system.h"

namespace vantrel {

// Every refusal begins so, then names the file and why: "{path} belongs to another user.",
// "{path} is writable by every user.", "{path} is writable by other members of its group.",
// "{path} is writable by another user through its access control list." (or "another group"),
// "{path} is a link.", "{path} is a link that names nothing.", "{path} leads through too many
// links.", "{path} is not a regular file.", "{path} is not a folder.", or, for a folder or link
// on the way to a file, "{folder} ..., and git reads {file} from there." and GIT_FILES_ADVICE
// (such folders are the ones a user may not think of).
inline constexpr std::string_view GIT_FILES_REFUSAL = "git does not run on this repository: ";
inline constexpr std::string_view GIT_FILES_ADVICE =
    " git runs only where nobody but you (and root) could change what it reads, and the folders and links on the"
    " way there: move the repository or the file into a folder of your own, or take the others' write access"
    " away.";

// The refusal of a file or folder that git reads: GIT_FILES_REFUSAL, the path, " ", the reason
// and a full stop.
std::string git_files_refusal(const std::filesystem::path& path, std::string_view reason);

// The most of a file that holds a path (.git, commondir) that is read.
inline constexpr std::size_t GIT_PATH_FILE_BYTES = 64 * 1024;

// The path that a file of the repository holds (.git's "gitdir: <path>", commondir), read as git
// reads it: up to a NUL byte, less the line ends at its end.
std::string_view git_path_file_value(std::string_view content);

// A folder that git's search looks into before it reaches the top of the work tree (the granted
// folder and those between it and the top): whoever could add a name there could make git find
// a repository of theirs in it first, so it must be writable by nobody else, sticky or not.
std::expected<void, std::string> check_searched_folder(const OpenFolder& folder, const std::filesystem::path& path);

// The folders and files of the repository whose work tree's top is held open (`top`, found at
// `top_path`): the way from the root to the top, which must still lead to the top held open, the
// top, its .git folder, or its .git file and the repository that it names, the common repository
// that a `commondir` file names (each with the way to it), their HEAD (no pipe that git would
// wait on), config and config.worktree. Success: the configuration files among them that exist,
// by path (a named repository's with its links resolved, as git names it).
std::expected<std::vector<std::filesystem::path>, std::string> check_repository_files(
    const OpenFolder& top, const std::filesystem::path& top_path);

// The entries of one configuration file alone, none of the files it includes read: git's
// `config --file <file> --no-includes` (the scope and origin do not count here). Failure: the
// answer to give for the repository.
using GitConfigFileReader =
    std::function<std::expected<std::vector<GitConfigEntry>, std::string>(const std::filesystem::path& file)>;

// git's limit on includes within includes; a deeper one makes git fail.
inline constexpr int GIT_INCLUDE_DEPTH = 10;

// Every file that the repository's configuration files (`files`, as check_repository_files gives
// them) include, and those that they include in turn: each is checked by the rule before
// `read_file` lists its own includes, so that no git run reads a file that the rule refuses, nor
// waits on a pipe. An include counts whatever its condition (includeIf.<condition>.path); a
// missing file must lie in a folder where only the user could make it. `home` expands a leading
// "~/". Failure: the refusal, or what `read_file` failed with.
std::expected<void, std::string> check_included_files(const std::vector<std::filesystem::path>& files,
                                                      const std::optional<std::filesystem::path>& home,
                                                      const GitConfigFileReader& read_file);

// The files that the listing shows entries read from, and every file that an include names
// (include.path, includeIf.<condition>.path, whatever the condition), read or not; one that is
// missing must lie in a folder where only the user could make it. The user's and the system's
// own files count too: their values are trusted, and given again on git's command line, only
// because nobody else could change them (an include that cannot be told there is let be). `home`
// expands a leading "~/".
std::expected<void, std::string> check_config_files(const std::vector<GitConfigEntry>& entries,
                                                    const std::filesystem::path& top_path,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace vantrel
