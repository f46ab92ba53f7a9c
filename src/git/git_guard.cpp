#include "git/git_guard.h"

#include <algorithm>

#include "platform/env.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

// A setting that names a program git may start during the bridge's commands (or a file that it
// writes), and the value that stands for it when only the repository's files set it. A pattern
// with "*" in the middle stands for the same setting of every subsection.
struct GuardedSetting {
    std::string_view pattern;
    std::string_view harmless;
};

// Left out because the bridge's commands never reach them: the diff programs (diff.external,
// diff.<driver>.command and .textconv: no command here prints a patch), merge drivers (a
// fast-forward merges nothing), editors and pagers (nothing is edited; --no-pager), push
// programs (remote.<name>.receivepack: nothing is pushed). The pager, password program, hooks
// and file-system monitor are fixed for every run instead, and remote.<name>.uploadpack is
// refused (see below).
constexpr GuardedSetting GUARDED_SETTINGS[] = {
    {"core.sshcommand", "ssh"},
    // Without a command git reports that it cannot run one and advertises no alternate refs.
    {"core.alternaterefscommand", ""},
    // An empty filter command is no filter; a required filter without one would fail the command.
    {"filter.*.clean", ""},
    {"filter.*.smudge", ""},
    {"filter.*.process", ""},
    {"filter.*.required", "false"},
    // Checked signatures (merge.verifySignatures) run these.
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    // Saved cookies overwrite whatever file http.cookieFile names; an empty name is no file.
    {"http.savecookies", "false"},
    {"http.*.savecookies", "false"},
    {"http.cookiefile", ""},
    {"http.*.cookiefile", ""},
};

// Run by the shell for a remote on this computer (a path or file:// URL), by every fetch, also
// the ones git starts itself for a partial clone's missing objects. git takes the first value it
// reads, so a trusted value (read before the repository's) wins, and nothing read later can.
constexpr std::string_view UPLOAD_PACK_PATTERN = "remote.*.uploadpack";

// Settings that name a program which nothing on the command line can take back for certain, so a
// repository that sets them is refused unless a trusted value stands for them (given again on the
// command line: the last value read wins). git runs the helper git-remote-<vcs> for such a remote:
// with a slash in it, a path in the work tree. Configured hooks (git 2.54 and later) run
// hook.<name>.command at each of its hook.<name>.event, which add up from every file, and no
// fixed hooks folder stops them.
constexpr std::string_view REMOTE_HELPER_PATTERN = "remote.*.vcs";
constexpr std::string_view CONFIGURED_HOOKS_SECTION = "hook.";

// Settings of the usual spellings of a program (below) that the bridge's commands never reach, so
// the repository may keep them: the diff, merge and GUI tools' commands (no command here prints a
// patch, merges by a tool or opens a tool), the browser and manual viewers.
constexpr std::string_view UNREACHED_PROGRAMS[] = {
    "diff.*.command", "difftool.*.cmd", "mergetool.*.cmd", "guitool.*.cmd", "browser.*.cmd", "man.*.cmd",
};

// Whether a setting's name (the part after its last dot) is one of git's usual spellings of a
// program to run: *.command, *.cmd, *.program, *.helper, *sshcommand. A setting that a later git
// adds is thus refused rather than run, unless the guard knows it.
bool names_a_program(std::string_view key) {
    const size_t dot = key.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return name == "command" || name == "cmd" || name == "program" || name == "helper" ||
           name.ends_with("sshcommand");
}

bool matches_guarded(std::string_view pattern, std::string_view key) {
    const size_t star = pattern.find(".*.");
    if (star == std::string_view::npos) return key == pattern;
    const std::string_view section = pattern.substr(0, star + 1);  // "filter."
    const std::string_view name = pattern.substr(star + 2);        // ".clean"
    return key.size() > section.size() + name.size() && key.starts_with(section) && key.ends_with(name);
}

bool is_credential_helper(std::string_view key) {
    return key == "credential.helper" || (key.starts_with("credential.") && key.ends_with(".helper") &&
                                          key.size() > std::string_view("credential..helper").size());
}

// A repository's setting that is refused unless a trusted value stands for it: a remote's helper,
// a configured hook, or a program setting that the guard does not know (neither takes it back nor
// knows it unreached).
bool refused_unless_trusted(std::string_view key) {
    if (matches_guarded(REMOTE_HELPER_PATTERN, key) || key.starts_with(CONFIGURED_HOOKS_SECTION)) return true;
    if (!names_a_program(key) || is_credential_helper(key) || matches_guarded(UPLOAD_PACK_PATTERN, key)) return false;
    for (const auto& guarded : GUARDED_SETTINGS)
        if (matches_guarded(guarded.pattern, key)) return false;
    for (auto unreached : UNREACHED_PROGRAMS)
        if (matches_guarded(unreached, key)) return false;
    return true;
}

// The last trusted value of exactly this key.
std::optional<std::string> last_trusted_value(const std::vector<GitConfigEntry>& entries, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& e : entries)
        if (e.key == key && e.value && trusted_config_scope(e.scope)) found = e.value;
    return found;
}

// Our variables that git does not get: they choose another repository, its files, its objects
// or refs, its configuration (GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT carry settings, GIT_CONFIG_GLOBAL
// replaces the user's own file), git's own programs, or files that git writes (traces, the
// redirected streams). The rest is the user's, transport settings such as GIT_SSH_COMMAND,
// GIT_SSH or GIT_SSL_CAINFO above all.
constexpr std::string_view DROPPED_VARIABLES[] = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_INDEX_VERSION",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_DEFAULT_HASH", "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR",
    "GIT_SHALLOW_FILE", "GIT_GRAFT_FILE", "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS",
    "GIT_QUARANTINE_PATH", "GIT_IMPLICIT_WORK_TREE", "GIT_PREFIX", "GIT_ATTR_SOURCE", "GIT_ATTR_NOSYSTEM",
    "GIT_REDIRECT_STDIN", "GIT_REDIRECT_STDOUT", "GIT_REDIRECT_STDERR",
};
constexpr std::string_view DROPPED_VARIABLE_PREFIXES[] = {"GIT_CONFIG", "GIT_TRACE", "GIT_INTERNAL_"};

// The protocols of a GIT_ALLOW_PROTOCOL list but ext, which runs a program that the remote's URL
// names, and the URL is the repository's.
std::string without_ext_protocol(std::string_view list) {
    std::string kept;
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        const std::string_view name = list.substr(start, end - start);
        start = end + 1;
        if (name == "ext") continue;
        if (!kept.empty()) kept += ':';
        kept += name;
    }
    return kept;
}

}  // namespace

std::vector<GitConfigEntry> parse_config_listing(std::string_view listing) {
    std::vector<GitConfigEntry> entries;
    // Each entry is "scope\0origin\0key\nvalue\0", or "scope\0origin\0key\0" for a key without a
    // value.
    while (!listing.empty()) {
        const size_t scope_end = listing.find('\0');
        if (scope_end == std::string_view::npos) break;
        const size_t origin_end = listing.find('\0', scope_end + 1);
        if (origin_end == std::string_view::npos) break;
        const size_t entry_end = listing.find('\0', origin_end + 1);
        if (entry_end == std::string_view::npos) break;
        GitConfigEntry entry{std::string(listing.substr(0, scope_end)), {}, std::nullopt,
                             std::string(listing.substr(scope_end + 1, origin_end - scope_end - 1))};
        const std::string_view key_value = listing.substr(origin_end + 1, entry_end - origin_end - 1);
        const size_t newline = key_value.find('\n');
        entry.key = std::string(key_value.substr(0, newline));
        if (newline != std::string_view::npos) entry.value = std::string(key_value.substr(newline + 1));
        entries.push_back(std::move(entry));
        listing.remove_prefix(entry_end + 1);
    }
    return entries;
}

bool trusted_config_scope(std::string_view scope) {
    return scope == "system" || scope == "global" || scope == "command";
}

std::vector<GitSetting> git_fixed_settings(const std::filesystem::path& no_hooks) {
    return {
        // The granted folder's files could make it look like a bare repository.
        {"safe.bareRepository", "explicit"},
        // The default hooks folder lies inside the repository.
        {"core.hooksPath", path_bytes(no_hooks)},
        {"core.fsmonitor", "false"},
        // Empty: no password program, and with terminal prompts off git fails instead of asking.
        {"core.askPass", ""},
        {"protocol.ext.allow", "never"},
        // A submodule's git reads the submodule's own configuration, which is not taken back here.
        {"submodule.recurse", "false"},
        {"fetch.recurseSubmodules", "false"},
        // A fetch or merge would start `git gc --auto` (through `git maintenance run --auto`),
        // which leaves its session and outlives the program. Run inside the waited git instead,
        // it would be cut at the time limit and fail a fetch that had succeeded, on every request
        // of a large repository. The user's own git commands keep the repository packed.
        {"gc.auto", "0"},
        {"maintenance.auto", "false"},
    };
}

std::expected<std::vector<GitSetting>, std::string> git_guard_settings(const std::vector<GitConfigEntry>& entries) {
    for (const auto& e : entries)
        if (!trusted_config_scope(e.scope) && matches_guarded(UPLOAD_PACK_PATTERN, e.key) &&
            !last_trusted_value(entries, e.key))
            return std::unexpected(std::string(UNRUN_PROGRAM_PREFIX) + e.key + std::string(UNRUN_PROGRAM_SUFFIX));

    std::vector<GitSetting> settings;
    auto already = [&](std::string_view key) {
        for (const auto& s : settings)
            if (s.first == key) return true;
        return false;
    };
    for (const auto& e : entries) {
        if (trusted_config_scope(e.scope) || !refused_unless_trusted(e.key)) continue;
        auto trusted = last_trusted_value(entries, e.key);
        if (!trusted) return std::unexpected(std::string(UNRUN_PROGRAM_PREFIX) + e.key + std::string(UNRUN_PROGRAM_SUFFIX));
        if (!already(e.key)) settings.emplace_back(e.key, std::move(*trusted));
    }
    bool untrusted_helper = false;
    for (const auto& e : entries) {
        if (trusted_config_scope(e.scope)) continue;
        if (is_credential_helper(e.key)) untrusted_helper = true;
        for (const auto& guarded : GUARDED_SETTINGS) {
            if (!matches_guarded(guarded.pattern, e.key) || already(e.key)) continue;
            settings.emplace_back(e.key, last_trusted_value(entries, e.key).value_or(std::string(guarded.harmless)));
        }
    }
    if (untrusted_helper) {
        // Helpers add up in the order read, and an empty value empties the list; ours comes last.
        settings.emplace_back("credential.helper", "");
        for (const auto& e : entries)
            if (trusted_config_scope(e.scope) && is_credential_helper(e.key) && e.value)
                settings.emplace_back(e.key, *e.value);
    }
    return settings;
}

ProcessSpec git_command(const OpenFolder& folder, const GitRepositoryLookup& lookup,
                        const std::vector<GitSetting>& settings, const std::vector<std::string>& args) {
    ProcessSpec command;
    // Named by path, the folder could be another by the time git starts: a link put in its place.
    command.working_folder = &folder;
    command.argv = {"git", "--no-pager"};
    if (lookup.kind == GitRepositoryLookup::Kind::Named) {
        command.argv.push_back("--git-dir=.git");
        command.argv.push_back("--work-tree=.");
    } else if (lookup.kind == GitRepositoryLookup::Kind::None) {
        command.argv.push_back("--git-dir=" + path_bytes(lookup.path));
    }
    command.argv.insert(command.argv.end(), args.begin(), args.end());

    for (auto name : DROPPED_VARIABLES) command.env_unset.emplace_back(name);
    for (auto prefix : DROPPED_VARIABLE_PREFIXES) command.env_unset_prefixes.emplace_back(prefix);
    // Never ask for a user name or password: there is nobody to answer.
    command.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
    // core.gitProxy takes the first match in the order read, so the command line cannot override
    // the repository's; git skips the setting when this variable is set at all. The user's own
    // proxy command stays.
    if (!env_present("GIT_PROXY_COMMAND")) command.env_set.emplace_back("GIT_PROXY_COMMAND", "");
    // The list overrides every protocol setting, ours included.
    if (auto allowed = env_os_text("GIT_ALLOW_PROTOCOL"))
        command.env_set.emplace_back("GIT_ALLOW_PROTOCOL", without_ext_protocol(*allowed));
    if (lookup.kind == GitRepositoryLookup::Kind::Search && !lookup.path.empty()) {
        // The list's separator is the platform's; an empty entry first keeps git from resolving
        // the path again (it is resolved already). A path that holds the separator is cut into
        // entries that bound the search less, if at all.
        const char separator = std::filesystem::path::preferred_separator == '\\' ? ';' : ':';
        command.env_set.emplace_back("GIT_CEILING_DIRECTORIES", std::string(1, separator) + path_bytes(lookup.path));
        // Ours, in place of the user's (a variable left out would also leave ours out).
        std::erase(command.env_unset, "GIT_CEILING_DIRECTORIES");
    }
    command.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        command.env_set.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), settings[i].first);
        command.env_set.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), settings[i].second);
    }
    return command;
}

}  // namespace vantrel
