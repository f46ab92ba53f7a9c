// How the bridge starts git on a granted folder so that git sees only the repository the user
// means and starts no program that a caller or another local user could have named.
//
// git finds the repository by its own search from the granted folder (never taking a folder for a
// bare repository: its files can be written through the file routes), and from then on the
// repository is named to git explicitly: git starts in its work tree's top, held open, and is
// told the .git there (git/git_files.h says who may change what git reads). The
// files that git reads from that repository (its config, what the config includes, its hooks)
// are not trusted: the user's and the system's configuration are, and so is what the bridge
// itself puts on git's command line. Command-line settings beat every file, so each setting of
// the repository's files that names a program is given again on the command line, with the
// trusted value or a harmless one. The user's own git environment (transport settings such as
// GIT_SSH_COMMAND) is kept; only the variables that choose a repository, its files or its
// configuration are left out. Safe on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace vantrel {

// One configuration setting that git gets on its command line: key, then value.
using GitSetting = std::pair<std::string, std::string>;

// One entry of `git config --list --show-scope --show-origin -z`: where it was read ("system",
// "global", "local", "worktree", "command"...), the key as git prints it (section and name in
// lower case, a subsection as written), the value, absent for a key written without one, and the
// origin as git names it ("file:.git/config", "file:/home/me/shared.inc", "command line:").
struct GitConfigEntry {
    std::string scope;
    std::string key;
    std::optional<std::string> value;
    std::string origin = {};

    bool operator==(const GitConfigEntry&) const = default;
};

// The entries of that listing in order; a truncated last entry is dropped.
std::vector<GitConfigEntry> parse_config_listing(std::string_view listing);

// Whether git read the entry from a file that only the user or the administrator writes, or from
// the command line; the repository's own files (and whatever they include) are not such.
bool trusted_config_scope(std::string_view scope);

// The settings of every git run: no bare repository found by looking around, no hooks (they are
// looked for beneath `no_hooks`, a path beneath which nothing can exist), no file-system monitor,
// no password program, no ext:: transport, no recursion into submodules, no automatic
// housekeeping (gc, maintenance), which would go on in the background after git ends.
std::vector<GitSetting> git_fixed_settings(const std::filesystem::path& no_hooks);

// The refusal of a repository whose files name a program that the bridge does not run and that no
// command-line setting of the user's own can take back: the prefix, the key, the suffix.
inline constexpr std::string_view UNRUN_PROGRAM_PREFIX = "The repository's own configuration sets ";
inline constexpr std::string_view UNRUN_PROGRAM_SUFFIX = ", a program that the bridge does not run.";

// For the repository's configuration as listed: the settings that take back every program (or
// file that git would write) named by an untrusted entry. Each such key gets its last trusted
// value, or a harmless one; credential helpers are reset and the trusted ones given again, in
// their order. Empty when the repository's files name none. The refusal text instead when they
// name an upload-pack program that no trusted value comes before, or, with no trusted value of
// the same key to stand for it (given again), a remote's helper (remote.<name>.vcs, which git
// runs as git-remote-<vcs>, a path where it holds a slash), a configured hook (any hook.*
// setting) or a setting that the guard does not know and whose name spells a program
// (*.command, *.cmd, *.program, *.helper, *sshcommand), so that a program setting of a later git
// is refused rather than run.
std::expected<std::vector<GitSetting>, std::string> git_guard_settings(const std::vector<GitConfigEntry>& entries);

// Where a git run looks for its repository, and the path that bounds the look.
struct GitRepositoryLookup {
    enum class Kind {
        // git's own search from the granted folder, under the fixed settings (so no bare
        // repository) and its own rules on who owns a repository, never above `path`
        // (GIT_CEILING_DIRECTORIES; none when empty); only the repository test runs this way.
        Search,
        // the repository found: the .git folder at the top of its work tree, and that work tree,
        // named on the command line.
        Named,
        // none: git is told the repository folder `path`, beneath which nothing can exist, so that
        // it reads only the files that its command line names (`config --file`).
        None,
    };
    Kind kind;
    std::filesystem::path path = {};

    static GitRepositoryLookup search(std::filesystem::path ceiling) { return {Kind::Search, std::move(ceiling)}; }
    static GitRepositoryLookup named() { return {Kind::Named}; }
    static GitRepositoryLookup none(std::filesystem::path nowhere) { return {Kind::None, std::move(nowhere)}; }
};

// `git --no-pager [--git-dir=.git --work-tree=. | --git-dir=<nowhere>] <args...>` started in the
// folder held open (the granted one for Search, the work tree's top for Named and None, whatever
// their paths lead to by then; it must stay open while git starts), with the user's git
// environment less the variables that choose a repository, its files or its configuration (or
// trace files that git would write), no terminal prompts, no proxy command unless the user
// names one, no ext:: transport even where GIT_ALLOW_PROTOCOL lists it, and the settings passed
// in the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n), which takes keys
// with any characters in their subsection. Reads our environment.
ProcessSpec git_command(const OpenFolder& folder, const GitRepositoryLookup& lookup,
                        const std::vector<GitSetting>& settings, const std::vector<std::string>& args);

}  // namespace vantrel
