/*
 * Checks the guard without running git, except that one test opens the temporary folder. It covers
 * how the NUL-separated listing is split into entries, which settings come back for a repository's
 * own entries, which keys are refused, and how a git command line and environment are built. The
 * guard cases are tables of entries in the order git would list them. That order matters: the last
 * trusted value of a key wins, and credential helpers are replayed in order.
 */
#include "git/git_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(GitConfigListing, ScopesKeysAndValues) {
    using namespace std::string_literals;
    // The "s suffix keeps the embedded NULs; a plain literal turned into std::string would end at
    // the first one.
    const std::string listing = "system\0file:/etc/gitconfig\0credential.https://a.example.helper\nstore\0"
                                "local\0file:.git/config\0core.bare\0"
                                "local\0file:/srv/a\nb.inc\0filter.a=b.c.clean\nline one\nline two\0"
                                "command\0command line:\0user.name\n\0"
                                "local\0file:.git/config\0cut\ntrunc"s;
    // Each entry is scope, origin, then key and value joined by the first line feed. So later line
    // feeds stay in the value, and an origin may hold one. A key with no line feed has no value,
    // while "user.name\n" has an empty one. The last chunk lacks its closing NUL and is dropped.
    EXPECT_THAT(parse_config_listing(listing),
                ElementsAre(GitConfigEntry{"system", "credential.https://a.example.helper", "store", "file:/etc/gitconfig"},
                            GitConfigEntry{"local", "core.bare", std::nullopt, "file:.git/config"},
                            GitConfigEntry{"local", "filter.a=b.c.clean", "line one\nline two", "file:/srv/a\nb.inc"},
                            GitConfigEntry{"command", "user.name", "", "command line:"}));
    EXPECT_THAT(parse_config_listing(""), IsEmpty());
}

// Each case lists entries and the exact settings expected back. An empty vector means nothing
// needs taking back, and an expected holding a vector never equals a refusal.
TEST(GitGuardSettings, RepositoryProgramsAreTakenBack) {
    struct Case {
        std::string name;
        std::vector<GitConfigEntry> entries;
        std::vector<GitSetting> settings;
    };
    // Among the harmless values, core.sshcommand becomes "ssh" and the filter's required becomes
    // "false". Cookie saving becomes "false" and other programs become empty. A scope the guard
    // does not know ("unknown") is not trusted. The trusted value given again is the last one read
    // ("ssh -2" over "ssh -1"). For credential helpers, an empty helper comes first and the
    // trusted ones follow, command scope and empty values included.
    const std::vector<Case> cases = {
        {"nothing to take back",
         {{"global", "core.sshcommand", "ssh -i key"}, {"local", "core.bare", "false"}, {"local", "user.name", "x"}},
         {}},
        {"a program of the repository gives way to the harmless value",
         {{"local", "core.sshcommand", "evil"}, {"worktree", "core.alternaterefscommand", "evil"}},
         {{"core.sshcommand", "ssh"}, {"core.alternaterefscommand", ""}}},
        {"the user's own value wins, the last one read",
         {{"system", "core.sshcommand", "ssh -1"}, {"global", "core.sshcommand", "ssh -2"},
          {"local", "core.sshcommand", "evil"}},
         {{"core.sshcommand", "ssh -2"}}},
        {"a subsection is a setting of its own; each key once",
         {{"global", "filter.lfs.process", "git-lfs filter-process"}, {"local", "filter.lfs.process", "evil"},
          {"local", "filter.x=y.z.clean", "evil"}, {"local", "filter.x=y.z.clean", "evil2"},
          {"local", "filter.x=y.z.required", "true"}, {"local", "filter.x=y.z.smudge", "evil"}},
         {{"filter.lfs.process", "git-lfs filter-process"}, {"filter.x=y.z.clean", ""},
          {"filter.x=y.z.required", "false"}, {"filter.x=y.z.smudge", ""}}},
        {"signature programs and saved cookies",
         {{"local", "gpg.program", "evil"}, {"local", "gpg.ssh.program", "evil"}, {"local", "gpg.x509.program", "e"},
          {"local", "gpg.openpgp.program", "evil"}, {"local", "http.https://h.example/.savecookies", "true"},
          {"unknown", "http.savecookies", "true"}, {"global", "http.cookiefile", "~/.cookies"},
          {"local", "http.cookiefile", "~/.bashrc"}, {"local", "http.https://h.example/.cookiefile", "~/.profile"}},
         {{"gpg.program", "gpg"}, {"gpg.ssh.program", "ssh-keygen"}, {"gpg.x509.program", "gpgsm"},
          {"gpg.openpgp.program", "gpg"}, {"http.https://h.example/.savecookies", "false"},
          {"http.savecookies", "false"}, {"http.cookiefile", "~/.cookies"},
          {"http.https://h.example/.cookiefile", ""}}},
        {"push programs: nothing is pushed",
         {{"local", "remote.origin.receivepack", "evil"}},
         {}},
        {"a key that only looks like a guarded one",
         {{"local", "filter.clean", "x"}, {"local", "remote.uploadpack", "x"}, {"local", "credential.helperx", "x"},
          {"local", "core.sshcommandx", "x"}, {"local", "x.commandline", "x"}, {"local", "x.helpers", "x"}},
         {}},
        {"program settings that status, log and sync never reach",
         {{"local", "diff.evil.command", "x"}, {"local", "diff.evil.textconv", "x"}, {"local", "difftool.t.cmd", "x"},
          {"local", "mergetool.t.cmd", "x"}, {"local", "guitool.t.cmd", "x"}, {"local", "browser.b.cmd", "x"},
          {"local", "man.m.cmd", "x"}, {"local", "remote.origin.receivepack", "x"}},
         {}},
        {"a configured hook or an unknown program setting that the user's own configuration also sets",
         {{"global", "hook.lint.command", "my-lint"}, {"local", "hook.lint.command", "evil"},
          {"global", "future.tool.program", "mine"}, {"local", "future.tool.program", "evil"}},
         {{"hook.lint.command", "my-lint"}, {"future.tool.program", "mine"}}},
        {"credential helpers: the list is emptied, then the trusted ones again in order",
         {{"system", "credential.https://a.example.helper", "sys"},
          {"local", "credential.https://a.example.helper", "evil"},
          {"global", "credential.helper", "store"},
          {"global", "credential.helper", ""},
          {"global", "credential.helper", "cache"},
          {"command", "credential.helper", "ours"},
          {"local", "credential.helper", "evil"}},
         {{"credential.helper", ""},
          {"credential.https://a.example.helper", "sys"},
          {"credential.helper", "store"},
          {"credential.helper", ""},
          {"credential.helper", "cache"},
          {"credential.helper", "ours"}}},
        {"trusted helpers alone are left as they are",
         {{"global", "credential.helper", "store"}, {"local", "credential.username", "me"}},
         {}},
    };
    // The case name is printed with any failure, so one failing case can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(git_guard_settings(c.entries), c.settings) << c.name;
}

TEST(GitGuardSettings, UploadPackOfTheRepositoryIsRefused) {
    // git keeps the first upload-pack it reads, so only a trusted one read before it helps.
    const auto refused = git_guard_settings({{"global", "remote.a.uploadpack", "git-upload-pack"},
                                             {"local", "remote.a.uploadpack", "evil"},
                                             {"local", "remote.b=\".uploadpack", "evil"}});
    // The key appears in the refusal exactly as listed, quote and all, between the two fixed
    // texts.
    EXPECT_EQ(refused, std::unexpected(std::string("The repository's own configuration sets remote.b=\".uploadpack, "
                                                   "a program that the bridge does not run.")));
    // A trusted upload-pack read earlier already wins in git, so nothing is given back here.
    EXPECT_EQ(git_guard_settings({{"system", "remote.a.uploadpack", "/opt/git/bin/git-upload-pack"},
                                  {"local", "remote.a.uploadpack", "evil"}}),
              std::vector<GitSetting>{});
}

// Programs that no command-line setting takes back for certain: configured hooks add up from
// every file, and a setting that a later git adds is not known here. The repository is refused
// unless the user's own configuration sets the same key.
TEST(GitGuardSettings, HooksAndUnknownProgramSettingsOfTheRepositoryAreRefused) {
    // These keys cover hooks (any hook.* name, not just commands), a remote's helper, and keys
    // whose names spell a program that the guard does not know. The list includes
    // "credential..helper", which takes the refusal path rather than the helper reset.
    for (const std::string key : {"hook.lint.command", "hook.lint.event", "hook.x.enabled", "remote.origin.vcs",
                                  "future.command", "future.tool.cmd", "future.x.program", "future.helper",
                                  "future.x=y.sshcommand", "credential..helper"}) {
        // The harmless local entry before it does not spare the repository. The worktree scope is
        // as untrusted as local.
        EXPECT_EQ(git_guard_settings({{"local", "user.name", "me"}, {"worktree", key, "evil"}}),
                  std::unexpected(std::string(UNRUN_PROGRAM_PREFIX) + key + std::string(UNRUN_PROGRAM_SUFFIX)))
            << key;
        // The user's own hooks are the user's.
        EXPECT_EQ(git_guard_settings({{"global", key, "mine"}}), std::vector<GitSetting>{}) << key;
    }
}

// Only the ProcessSpec is inspected; git is never started here.
TEST(GitProcessSpec, CommandLineAndEnvironment) {
    // Any folder will do, since it is only held open and pointed to by the spec.
    auto folder = system_file_system().open_folder(std::filesystem::temp_directory_path());
    ASSERT_TRUE(folder);
    const std::vector<GitSetting> settings = {{"core.fsmonitor", "false"}, {"filter.a=b.clean", ""}};

    // Search puts no --git-dir or --work-tree on the command line, so git finds the repository
    // itself from the held folder.
    ProcessSpec search = git_command(*folder, GitRepositoryLookup::search({}), settings, {"rev-parse"});
    EXPECT_THAT(search.argv, ElementsAre("git", "--no-pager", "rev-parse"));
    // The spec points to the caller's OpenFolder object, which must outlive it.
    EXPECT_EQ(search.working_folder, &*folder);

    ProcessSpec named = git_command(*folder, GitRepositoryLookup::named(), settings, {"log", "HEAD"});
    EXPECT_THAT(named.argv, ElementsAre("git", "--no-pager", "--git-dir=.git", "--work-tree=.", "log", "HEAD"));
    EXPECT_EQ(named.working_folder, &*folder);
    // These variables would choose a repository, its files, where its search stops, or where git
    // finds its programs and templates, so they are removed from the environment.
    EXPECT_THAT(named.env_unset, ::testing::IsSupersetOf({"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR",
                                                          "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                                          "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
                                                          "GIT_CEILING_DIRECTORIES", "GIT_EXEC_PATH",
                                                          "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_TEMPLATE_DIR"}));
    // Transport settings such as GIT_SSH_COMMAND are the user's and stay.
    EXPECT_THAT(named.env_unset, ::testing::Not(::testing::Contains(::testing::StartsWith("GIT_SSH"))));
    // Whole families are removed by prefix, in this order, so that no GIT_CONFIG_* variable of the
    // user's can add settings.
    EXPECT_THAT(named.env_unset_prefixes, ElementsAre("GIT_CONFIG", "GIT_TRACE", "GIT_INTERNAL_"));
    // The settings are the last entries set: the count, then key and value pairs numbered from 0.
    // Two settings take 1 + 2×2 = 5 entries, and a key with "=" in its subsection passes
    // unchanged.
    auto tail = std::vector(named.env_set.end() - 5, named.env_set.end());
    EXPECT_THAT(tail, ElementsAre(Pair("GIT_CONFIG_COUNT", "2"), Pair("GIT_CONFIG_KEY_0", "core.fsmonitor"),
                                  Pair("GIT_CONFIG_VALUE_0", "false"), Pair("GIT_CONFIG_KEY_1", "filter.a=b.clean"),
                                  Pair("GIT_CONFIG_VALUE_1", "")));
}

}  // namespace
}  // namespace vantrel
