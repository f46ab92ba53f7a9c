/*
 * Tests for the git route and for run_git, against real repositories made in a temporary folder.
 * GitTest gives each test a home of its own, a bare "remote" and its clone "work". Its helpers sh,
 * commit and head build history with real git runs, and grant puts grants into the shared
 * BridgeState. query sends a GitReq through git_route with a bearer token that the state's key
 * list accepts. FakeGitTest instead puts a script named git first on PATH, to record how it was
 * started or to feed chosen output, and the ParseCommit test calls parse_commit and commit_json
 * with no fixture at all.
 */
#include "bridge/git_ops.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/routes.h"
#include "grants/grants.h"
#include "platform/process.h"
#include "platform/test_tokens.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::ScopedEnv;

// Real repositories in a temporary folder, with a home of their own so that no configuration
// of the machine takes part: a bare "remote", and the clone "work" tracking its main branch.
class GitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home's .gitconfig sets main as the default branch, while XDG_CONFIG_HOME unset and
        // GIT_CONFIG_NOSYSTEM keep any other configuration of the machine from being read.
        fs::create_directories(base_ / "home");
        std::ofstream(base_ / "home" / ".gitconfig") << "[init]\n\tdefaultBranch = main\n";
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (base_ / "home").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
        env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
            env_.emplace_back(std::make_unique<ScopedEnv>(who, "Ada Tester"));
        for (const char* mail : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
            env_.emplace_back(std::make_unique<ScopedEnv>(mail, "ada@example.test"));
        // This must run after the environment above is set, so that both repositories are made
        // under the test home; the clone's stderr is dropped, as cloning an empty repository
        // prints a warning there.
        sh("git init -q --bare -b main remote.git && git clone -q remote.git work 2>/dev/null");
        work_ = base_ / "work";
    }
    void TearDown() override {
        env_.clear();
    }

    // Runs a shell script in the base folder; the test fails when it does.
    std::string sh(const std::string& script, const fs::path& where = {}) {
        // "set -e" stops the script at its first failing command, so a failure in a chain of steps
        // shows as a nonzero exit; each run may take up to 60 seconds.
        ProcessSpec spec{{"sh", "-c", "set -e\n" + script}};
        spec.cwd = where.empty() ? base_.path() : where;
        auto r = run_process(spec, 60s);
        // EXPECT rather than ASSERT: the test goes on after a failed script, and sh then returns
        // an empty string.
        EXPECT_TRUE(r && r->exit_code == 0) << script << "\n" << (r ? r->err : r.error());
        return r ? r->out : "";
    }

    void commit(const fs::path& repo, const std::string& name) {
        // The name goes into the shell line unquoted, so it must be a single plain word.
        sh("echo " + name + " > " + name + ".txt && git add " + name + ".txt && git commit -qm " + name, repo);
    }

    std::string head(const fs::path& repo) {
        std::string h = sh("git rev-parse HEAD", repo);
        // Keeps the text before the first line feed, so the 40-character sha comes without its
        // newline.
        return h.substr(0, h.find('\n'));
    }

    // A grant to the identity of the caller's token.
    void grant(const std::string& id, const fs::path& root, std::vector<Scope> scopes) {
        // The root is taken with .value() unchecked, so it must be a path that grant_root accepts;
        // owner, organisation and project are fixed strings shared by every grant.
        insert_grant(state_->grants, id,
                     Grant{grant_root(root.string()).value(), std::move(scopes), "user-1", "org-1", "proj-1",
                           std::chrono::steady_clock::now()});
    }

    json query(std::string op, std::optional<std::uint32_t> max_count = std::nullopt, const std::string& id = "g",
               unsigned expect_status = 200) {
        const Headers headers = {{"Authorization", "Bearer " + token_}};
        Reply r = git_route(state_, headers, GitReq{id, std::move(op), max_count});
        EXPECT_EQ(r.status, expect_status) << r.body;
        // A reply that is not 200 is given back as a JSON string of its body, unparsed, which is
        // why ScopeRules compares with json("denied: ...").
        if (r.status != 200) return json(r.body);
        return json::parse(r.body);
    }

    testing::TempFolder base_{"vantrel-git"};
    fs::path work_;
    testing_support::TestKeyPair pair_;
    // Relies on pair_ being declared before state_ and token_, as members are built in declaration
    // order and both of them use it.
    std::shared_ptr<BridgeState> state_ = [this] {
        auto state = std::make_shared<BridgeState>();
        state->keys = KeyList{pair_.public_key()};
        return state;
    }();
    // The token expires 3600 seconds past the current Unix time, well beyond any single test.
    std::string token_ = pair_.mint(testing_support::claims_json(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) +
        3600));
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GitTest, LogGivesEveryCommitShape) {
    commit(work_, "root");
    sh("git checkout -qb side && echo s > s.txt && git add s.txt && git commit -qm side-work"
       " && git checkout -q main && echo m > m.txt && git add m.txt && git commit -qm main-work"
       " && git merge -q --no-ff side -m 'Merge side'",
       work_);
    // Trailing blank lines survive only with a verbatim clean-up; the log must drop them.
    std::ofstream(base_ / "msg1") << "Tail blanks\n\nbody line\n\n\n   \n";
    // Verbatim clean-up keeps the trailing blank and space-only lines in the stored message, so
    // the log's own trimming is what removes them.
    sh("git commit -q --allow-empty --cleanup=verbatim -F ../msg1", work_);
    // The 0x1E byte in this message is the log's record separator, so this one commit reaches the
    // parser as two records.
    std::ofstream(base_ / "msg2") << "Has separator\n\nbefore\x1E" "after part\n";
    sh("git commit -q --allow-empty --cleanup=verbatim -F ../msg2", work_);

    grant("g", work_, {Scope::Read});
    json reply = query("log");
    ASSERT_EQ(reply["ok"], true) << reply;
    const json& commits = reply["commits"];
    // root, side-work, main-work, the merge and the two message commits make six, and the piece of
    // msg2 after 0x1E makes the seventh.
    ASSERT_EQ(commits.size(), 7u) << commits;  // six commits and the piece after 0x1E

    // Newest first: the split message gives two records.
    EXPECT_EQ(commits[0]["subject"], "Has separator");
    EXPECT_EQ(commits[0]["message"], "Has separator\n\nbefore");
    // That piece has no 0x1F field separator, so all of its text becomes the sha, its short form
    // is the first eight characters, and every other field is empty.
    EXPECT_EQ(commits[1]["sha"], "after part\n");
    EXPECT_EQ(commits[1]["short"], "after pa");
    EXPECT_EQ(commits[1]["parents"], json::array());
    EXPECT_EQ(commits[1]["author"], "");
    EXPECT_EQ(commits[1]["message"], "");

    EXPECT_EQ(commits[2]["message"], "Tail blanks\n\nbody line");
    EXPECT_EQ(commits[2]["subject"], "Tail blanks");

    const json& merge = commits[3];
    EXPECT_EQ(merge["subject"], "Merge side");
    EXPECT_EQ(merge["parents"].size(), 2u);
    const json& root = commits.back();
    EXPECT_EQ(root["subject"], "root");
    EXPECT_EQ(root["parents"], json::array());

    std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))");
    // Index 1, the split-off piece, is left out; every real commit has the eight keys that
    // commit_json writes.
    for (size_t i : {0u, 2u, 3u, 4u, 5u, 6u}) {
        const json& c = commits[i];
        EXPECT_EQ(c.size(), 8u) << c;
        EXPECT_EQ(c["sha"].get<std::string>().size(), 40u) << c;
        EXPECT_EQ(c["short"], c["sha"].get<std::string>().substr(0, 8));
        EXPECT_EQ(c["refs"], json::array());
        EXPECT_EQ(c["author"], "Ada Tester");
        EXPECT_TRUE(std::regex_match(c["date"].get<std::string>(), iso)) << c["date"];
    }
    EXPECT_EQ(commits[0]["sha"], head(work_));
    std::vector<std::string> merged;
    for (const json& c : commits)
        if (c["subject"] == "main-work" || c["subject"] == "side-work") merged.push_back(c["sha"]);
    EXPECT_THAT(merge["parents"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAreArray(merged));
}

TEST_F(GitTest, LogCountsAreDefaultedAndCapped) {
    // 600 commits in one go through fast-import rather than 600 git runs.
    std::string stream;
    for (int i = 1; i <= 600; ++i) {
        // Committer times grow by one second per commit, from 1700000001 to 1700000600, so c600 is
        // the newest.
        stream += "commit refs/heads/main\ncommitter Ada <ada@example.test> " + std::to_string(1700000000 + i) +
                  " +0000\ndata <<END\nc" + std::to_string(i) + "\nEND\n";
        stream += "\n";
    }
    std::ofstream(base_ / "stream") << stream;
    // The hard reset makes the clone's work tree match the imported main branch.
    sh("git fast-import --quiet < ../stream && git reset -q --hard main", work_);
    grant("g", work_, {Scope::Read});

    struct Case {
        std::optional<std::uint32_t> asked;
        size_t listed;
    };
    // No count gives 140 commits, zero gives none, and any count over 500 is cut to 500.
    for (Case c : {Case{std::nullopt, 140}, Case{0, 0}, Case{1, 1}, Case{1000, 500}, Case{500, 500}}) {
        json reply = query("log", c.asked);
        ASSERT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["commits"].size(), c.listed) << (c.asked ? std::to_string(*c.asked) : "default");
    }
    EXPECT_EQ(query("log", 1)["commits"][0]["subject"], "c600");
}

TEST_F(GitTest, LogOfAnEmptyRepositoryIsGitsFailure) {
    grant("g", work_, {Scope::Read});
    json reply = query("log");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_FALSE(reply.contains("hint"));
}

TEST_F(GitTest, StatusWithoutUpstreamAndWithDivergence) {
    commit(work_, "base");
    sh("git checkout -qb lonely", work_);
    grant("g", work_, {Scope::Read, Scope::Write});

    json lonely = query("status");
    // A branch with no upstream still reports zero ahead and behind and a null upstream.
    EXPECT_EQ(lonely, (json{{"ok", true}, {"branch", "lonely"}, {"upstream", nullptr}, {"ahead", 0},
                            {"behind", 0}, {"dirty", false}}));
    // No upstream, but the default remote can be fetched: the merge fails with the hint.
    json sync = query("sync");
    EXPECT_EQ(sync["ok"], false);
    EXPECT_EQ(sync["hint"], SYNC_HINT);
    EXPECT_FALSE(sync["error"].get<std::string>().empty());

    // Two commits upstream that we lack, one of ours that it lacks.
    sh("git checkout -q main && git push -q -u origin main 2>/dev/null", work_);
    sh("git clone -q remote.git other");
    commit(base_ / "other", "theirs1");
    commit(base_ / "other", "theirs2");
    sh("git push -q origin main 2>/dev/null", base_ / "other");
    commit(work_, "ours");
    // An untracked file alone is enough to make the status dirty.
    std::ofstream(work_ / "untracked.txt") << "x";

    json diverged = query("status");
    // The other clone pushed two commits that work lacks (behind 2), and work has one of its own
    // (ahead 1).
    EXPECT_EQ(diverged, (json{{"ok", true}, {"branch", "main"}, {"upstream", "origin/main"}, {"ahead", 1},
                              {"behind", 2}, {"dirty", true}}));
    std::string before = head(work_);
    json refused = query("sync");
    // A refused sync carries exactly ok, error and hint, and the head check below shows that
    // nothing was merged.
    EXPECT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["hint"],
              "Local has diverged or has uncommitted changes \xE2\x80\x94 the bridge only fast-forwards. "
              "Resolve it manually (commit/stash, then pull).");
    EXPECT_EQ(head(work_), before);
}

TEST_F(GitTest, SyncFastForwards) {
    commit(work_, "base");
    sh("git push -q -u origin main 2>/dev/null", work_);
    sh("git clone -q remote.git other");
    commit(base_ / "other", "next1");
    commit(base_ / "other", "next2");
    sh("git push -q origin main 2>/dev/null", base_ / "other");
    grant("g", work_, {Scope::Write});

    json reply = query("sync");
    std::string remote_head = head(base_ / "other");
    std::string short_head = sh("git rev-parse --short HEAD", work_);
    short_head.pop_back();  // the line feed
    EXPECT_EQ(reply, (json{{"ok", true}, {"head", short_head}}));
    EXPECT_EQ(head(work_), remote_head);
    EXPECT_EQ(remote_head.rfind(reply["head"].get<std::string>(), 0), 0u);
}

TEST_F(GitTest, SyncReportsAFailedFetch) {
    commit(work_, "base");
    // The push sets the upstream first; the remote URL then names a repository that does not
    // exist, so only the fetch fails.
    sh("git push -q -u origin main 2>/dev/null && git remote set-url origin ../gone.git", work_);
    grant("g", work_, {Scope::Write});
    json reply = query("sync");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_THAT(reply["error"].get<std::string>(), ::testing::StartsWith("fetch failed: "));
    EXPECT_FALSE(reply.contains("hint"));
    // status ignores the failed fetch and answers from what it has.
    grant("r", work_, {Scope::Read});
    json status = query("status", std::nullopt, "r");
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["upstream"], "origin/main");
}

TEST_F(GitTest, FolderThatIsNoRepositoryAndUnknownOps) {
    fs::create_directories(base_ / "plain");
    grant("plain", base_ / "plain", {Scope::Read, Scope::Write});
    for (const char* op : {"log", "sync", "status", "nonsense"})
        EXPECT_EQ(query(op, std::nullopt, "plain"), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << op;

    commit(work_, "base");
    grant("g", work_, {Scope::Read});
    // Operation names are matched exactly, with case and spaces counted.
    for (const char* op : {"Log", "", "SYNC", "log "})
        EXPECT_EQ(query(op), (json{{"ok", false}, {"error", "unknown git op"}})) << op;
    // Inside the repository's own metadata folder git says "false", which still passes.
    grant("meta", work_ / ".git", {Scope::Read});
    EXPECT_EQ(query("nonsense", std::nullopt, "meta"), (json{{"ok", false}, {"error", "unknown git op"}}));
}

TEST_F(GitTest, ScopeRules) {
    commit(work_, "base");
    grant("read", work_, {Scope::Read, Scope::Git});
    grant("write", work_, {Scope::Write, Scope::Git});
    // The Git scope adds nothing here: sync needs Write, while log, status and an unknown op need
    // Read.
    EXPECT_EQ(query("sync", std::nullopt, "read", 403), json("denied: ScopeNotGranted"));
    for (const char* op : {"log", "status", "nonsense"})
        EXPECT_EQ(query(op, std::nullopt, "write", 403), json("denied: ScopeNotGranted")) << op;
    // An id with no grant is refused before any scope is checked.
    EXPECT_EQ(query("log", std::nullopt, "missing", 403), json("denied: UnknownGrant"));
    EXPECT_EQ(query("status", std::nullopt, "read")["ok"], true);
}

TEST_F(GitTest, GitMissingFromPath) {
    commit(work_, "base");
    grant("g", work_, {Scope::Read, Scope::Write});
    fs::create_directories(base_ / "empty-bin");
    ScopedEnv path("PATH", (base_ / "empty-bin").string());
    for (const char* op : {"log", "sync", "status"})
        EXPECT_EQ(query(op), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << op;
    auto direct = run_git(work_, {"log"});
    ASSERT_FALSE(direct);
    // run_git called directly shows the real cause, the failed start with its OS error number.
    EXPECT_EQ(direct.error(), "could not run git: No such file or directory (os error 2)");
}

// A stand-in git on PATH that records how it was started.
class FakeGitTest : public GitTest {
protected:
    void install(const std::string& body) {
        // The script may write only "#!/bin/sh" plus the body, as every test that uses it runs it
        // through that shell.
        fs::create_directories(base_ / "fake-bin");
        auto script = base_ / "fake-bin" / "git";
        std::ofstream(script) << "#!/bin/sh\n" << body;
        // owner_all gives the owner read, write and run rights, which the PATH lookup needs to
        // start it.
        fs::permissions(script, fs::perms::owner_all);
        // fake-bin comes first, and /usr/bin and /bin stay on PATH so the script can still use
        // printf and sleep; emplace drops any earlier override before setting a new one.
        path_.emplace("PATH", (base_ / "fake-bin").string() + ":/usr/bin:/bin");
    }
    std::optional<ScopedEnv> path_;
};

TEST_F(FakeGitTest, LogCommandLineIsExact) {
    // Writes each argument on its own line into the test home, then the value of
    // GIT_TERMINAL_PROMPT, which must be 0.
    install("printf '%s\\n' \"$@\" > \"$HOME/args\"; echo \"prompt=$GIT_TERMINAL_PROMPT\" >> \"$HOME/args\"\n");
    grant("g", work_, {Scope::Read});
    query("log", 7);
    std::ifstream in(base_ / "home" / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string pretty = git_pretty_arg();
    // "--pretty=format:" is 16 characters, the six placeholders add 14, and five 0x1F separators
    // plus the closing 0x1E add 6, giving 36.
    EXPECT_EQ(pretty.size(), 36u);
    EXPECT_EQ(pretty, std::string("--pretty=format:%H\x1F%P\x1F%an\x1F%aI\x1F%s\x1F%B\x1E"));
    const std::string folder = fs::canonical(work_).string();
    // "-C" with the canonical folder comes first; each --exclude is placed before the --branches
    // or --remotes it filters, and --topo-order lists parents after their children.
    EXPECT_THAT(lines, ::testing::ElementsAre("-C", folder, "log", "--exclude=vantrel/session-text", "--branches",
                                              "--exclude=origin/vantrel/session-text", "--remotes", "--tags",
                                              "HEAD", "--topo-order", "--max-count=7", pretty, "prompt=0"));
}

TEST_F(FakeGitTest, FailuresCarryTrimmedStderrAndTimeouts) {
    // The script looks at $3 because $1 and $2 are "-C" and the folder.
    install("case \"$3\" in\n"
            "  fail) echo 'to stdout'; printf '  \\n fatal: \\377bad\\t\\n\\n' >&2; exit 128;;\n"
            "  quiet) echo 'only stdout'; exit 1;;\n"
            "  ok) printf ' out \\377\\n';;\n"
            "  hang) exec sleep 30;;\n"
            "esac\n");
    // On failure only stderr is used, trimmed at both ends, with the invalid byte 0xFF replaced by
    // U+FFFD; the stdout line is dropped.
    EXPECT_EQ(run_git(work_, {"fail"}), std::unexpected(std::string("fatal: \xEF\xBF\xBD" "bad")));
    // A failing exit with nothing on stderr gives an empty error.
    EXPECT_EQ(run_git(work_, {"quiet"}), std::unexpected(std::string()));
    // A successful run's stdout is kept untrimmed, with invalid bytes replaced in the same way.
    EXPECT_EQ(run_git(work_, {"ok"}), std::string(" out \xEF\xBF\xBD\n"));
    auto start = std::chrono::steady_clock::now();
    // exec makes the sleep take the script's place, so ending the process on the timeout ends the
    // sleep; the whole call must finish well under the 30 seconds the sleep asks for.
    EXPECT_EQ(run_git(work_, {"hang"}, 300ms), std::unexpected(std::string("git timed out after 300ms")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(GIT_TIME_LIMIT, 120s);
}

TEST_F(FakeGitTest, StatusCountsAreReadLeniently) {
    struct Case {
        std::string counts;
        int behind, ahead;
    };
    // The first number is behind and the second ahead: a sign is accepted, a word or a missing
    // number reads as 0, and "+-1" or a value too large for the type also gives 0.
    for (const Case& c : std::vector<Case>{{"2\t1", 2, 1}, {"+3  -4", 3, -4}, {"x 5", 0, 5}, {"7", 7, 0},
                                           {"", 0, 0}, {"+-1 99999999999999999999", 0, 0}}) {
        install("case \"$3\" in\n"
                "  rev-parse) if [ \"$4\" = --abbrev-ref ] && [ \"$5\" = HEAD ]; then echo ' main '; "
                "else echo origin/main; fi;;\n"
                "  rev-list) printf '%s\\n' '" + c.counts + "';;\n"
                "  status) printf '\\n  \\n';;\n"
                "  fetch) exit 1;;\n"
                "esac\n");
        grant("g", work_, {Scope::Read});
        json reply = query("status");
        EXPECT_EQ(reply, (json{{"ok", true}, {"branch", "main"}, {"upstream", "origin/main"}, {"ahead", c.ahead},
                               {"behind", c.behind}, {"dirty", false}}))
            << c.counts;
        // Each case installs its own script, so the PATH override is dropped before the next one.
        path_.reset();
    }
}

TEST(ParseCommit, MalformedRecordsStillGiveCommits) {
    // Leading line feeds and spaces before the first field are skipped.
    CommitRecord only_sha = parse_commit("\n\n  abc");
    EXPECT_EQ(only_sha.sha, "abc");
    EXPECT_EQ(only_sha.short_sha, "abc");
    EXPECT_TRUE(only_sha.parents.empty());
    EXPECT_EQ(only_sha.message, "");

    // Parents are split on whitespace; author, date and subject keep their spaces; trailing space
    // and line feeds are stripped from the message; fields past the sixth are ignored.
    CommitRecord full = parse_commit("\n0123456789abcdef\x1F p1 \t p2\n\x1F Ann \x1F d \x1F s \x1F m \n\n\x1F extra");
    EXPECT_EQ(full.short_sha, "01234567");
    EXPECT_THAT(full.parents, ::testing::ElementsAre("p1", "p2"));
    EXPECT_EQ(full.author, " Ann ");
    EXPECT_EQ(full.date, " d ");
    EXPECT_EQ(full.subject, " s ");
    EXPECT_EQ(full.message, " m");
    // Eight characters, not bytes.
    EXPECT_EQ(parse_commit("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9").short_sha,
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    // Keys come out in alphabetical order, and refs is always an empty array.
    EXPECT_EQ(commit_json(full).dump(),
              R"({"author":" Ann ","date":" d ","message":" m","parents":["p1","p2"],"refs":[],)"
              R"("sha":"0123456789abcdef","short":"01234567","subject":" s "})");
}

}  // namespace
}  // namespace vantrel
