#include "git/git_ops.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/git_files.h"
#include "bridge/routes.h"
#include "grants/grants.h"
#include "platform/process.h"
#include "testing/test_files.h"
#include "testing/test_http_server.h"
#include "testing/test_tokens.h"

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
    // The home folder and its .gitconfig are written first because every git run below, the clone
    // in SetUp included, reads HOME; defaultBranch main makes the clone of the still empty remote
    // start on main as well.
    void SetUp() override {
        fs::create_directories(base_ / "home");
        std::ofstream(base_ / "home" / ".gitconfig") << "[init]\n\tdefaultBranch = main\n";
        // Each ScopedEnv guard is kept in env_ so that the variables hold for the whole test and
        // are released together in TearDown.
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (base_ / "home").string()));
        // Unset so that no configuration under an XDG path of the machine is read next to the
        // test's own home.
        env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt));
        env_.emplace_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
        // Fixed names and addresses let commits be made without any user configuration, and let
        // the log test expect the author "Ada Tester".
        for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
            env_.emplace_back(std::make_unique<ScopedEnv>(who, "Ada Tester"));
        for (const char* mail : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
            env_.emplace_back(std::make_unique<ScopedEnv>(mail, "ada@example.test"));
        // Cloning an empty bare repository writes a warning on stderr, hence the 2>/dev/null; work
        // has no commit until a test makes one, and its origin is remote.git.
        sh("git init -q --bare -b main remote.git && git clone -q remote.git work 2>/dev/null");
        work_ = base_ / "work";
    }
    void TearDown() override {
        // The environment guards are dropped here, while base_ and the other members still exist.
        env_.clear();
    }

    // Runs a shell script in the base folder; the test fails when it does.
    std::string sh(const std::string& script, const fs::path& where = {}) {
        // "set -e" makes a chain of commands stop at the first failing one, so a test's setup
        // cannot half succeed unnoticed.
        ProcessSpec spec{{"sh", "-c", "set -e\n" + script}};
        spec.cwd = where.empty() ? base_.path() : where;
        auto r = run_process(spec, 60s);
        // A failing script is recorded as a test failure without stopping the test; the caller
        // then gets an empty string instead of output.
        EXPECT_TRUE(r && r->exit_code == 0) << script << "\n" << (r ? r->err : r.error());
        return r ? r->out : "";
    }

    void commit(const fs::path& repo, const std::string& name) {
        // The name serves as file name, file content and commit message, so the commit's subject
        // equals the name; names must be plain words with nothing the shell would read specially.
        sh("echo " + name + " > " + name + ".txt && git add " + name + ".txt && git commit -qm " + name, repo);
    }

    std::string head(const fs::path& repo) {
        std::string h = sh("git rev-parse HEAD", repo);
        // rev-parse ends its answer with a line feed; cutting at the first one leaves the bare
        // 40-character id.
        return h.substr(0, h.find('\n'));
    }

    // A grant to the identity of the caller's token.
    void grant(const std::string& id, const fs::path& root, std::vector<Scope> scopes) {
        // The id is what a request names as its grant; grant_root(...).value() throws when the
        // root cannot be made a grant root, which fails the test at once.
        insert_grant(state_->grants, id,
                     Grant{grant_root(root.string()).value(), std::move(scopes), "user-1", "org-1", "proj-1",
                           std::chrono::steady_clock::now()});
    }

    // Defaults match the common case: grant "g", no count, and a 200 reply.
    json query(std::string op, std::optional<std::uint32_t> max_count = std::nullopt, const std::string& id = "g",
               unsigned expect_status = 200) {
        // The token is signed with pair_, whose public key is the only entry of state_->keys, so
        // the bearer gate accepts it.
        const Headers headers = {{"Authorization", "Bearer " + token_}};
        Reply r = git_route(state_, headers, GitReq{id, std::move(op), max_count});
        EXPECT_EQ(r.status, expect_status) << r.body;
        // Replies other than 200 carry plain text, not JSON; wrapping the text as a JSON string
        // lets tests compare it with json("denied: ...").
        if (r.status != 200) return json(r.body);
        return json::parse(r.body);
    }

    // The request on the granted folder `root`, each git run within `time_limit`: what the route
    // answers, as JSON.
    json request_within(const fs::path& root, std::string op, std::chrono::milliseconds time_limit) {
        // Skips the bearer gate and the grant check: the GrantedPath is built by hand from the
        // canonical root and a handle to the opened folder.
        GrantedPath granted{fs::canonical(root), system_file_system().open_folder(root).value(), {}};
        const GitOutcome outcome = run_git_request(granted, GitReq{"g", std::move(op), std::nullopt}, time_limit);
        // Only ok and error survive from a failure, and only branch and dirty from a status, so
        // tests through this helper never compare hints, upstreams or counts.
        if (const auto* failed = std::get_if<GitFailure>(&outcome)) return json{{"ok", false}, {"error", failed->error}};
        if (const auto* status = std::get_if<GitStatus>(&outcome))
            return json{{"ok", true}, {"branch", status->branch}, {"dirty", status->dirty}};
        return json{{"ok", true}};
    }

    // The repository at `top` as the bridge holds it, without the repository test.
    static GitRepository repository(const fs::path& top) {
        // Used by tests that call run_git directly, without the repository test that
        // run_git_request performs first.
        return GitRepository{system_file_system().open_folder(top).value(), top, {}};
    }

    // Holds home, remote.git, work and every file a test writes for itself, so nothing outside it
    // is touched.
    testing::TempFolder base_{"vantrel-git"};
    fs::path work_;
    // Declared before state_ and token_ on purpose: members are built in declaration order and
    // both initialisers below use pair_.
    testing_support::TestKeyPair pair_;
    std::shared_ptr<BridgeState> state_ = [this] {
        auto state = std::make_shared<BridgeState>();
        state->keys = KeyList{pair_.public_key()};
        return state;
    }();
    // The claims carry an expiry of now plus 3600 seconds in Unix time, one hour, so the token
    // stays valid through the slowest test.
    std::string token_ = pair_.mint(testing_support::claims_json(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()) +
        3600));
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GitTest, LogGivesEveryCommitShape) {
    // History built here: root, then side-work on branch side and main-work on main, joined by a
    // --no-ff merge that always makes a commit with two parents.
    commit(work_, "root");
    sh("git checkout -qb side && echo s > s.txt && git add s.txt && git commit -qm side-work"
       " && git checkout -q main && echo m > m.txt && git add m.txt && git commit -qm main-work"
       " && git merge -q --no-ff side -m 'Merge side'",
       work_);
    // Trailing blank lines survive only with a verbatim clean-up; the log must drop them.
    std::ofstream(base_ / "msg1") << "Tail blanks\n\nbody line\n\n\n   \n";
    // --allow-empty lets a commit change nothing; -F ../msg1 reads the message from the base
    // folder, one level above work.
    sh("git commit -q --allow-empty --cleanup=verbatim -F ../msg1", work_);
    // The pretty format ends each record with 0x1E, so a message that holds that byte is split
    // into two records by the parser.
    std::ofstream(base_ / "msg2") << "Has separator\n\nbefore\x1E" "after part\n";
    sh("git commit -q --allow-empty --cleanup=verbatim -F ../msg2", work_);

    grant("g", work_, {Scope::Read});
    // Only Read is granted, which is the scope log needs.
    json reply = query("log");
    ASSERT_EQ(reply["ok"], true) << reply;
    const json& commits = reply["commits"];
    ASSERT_EQ(commits.size(), 7u) << commits;  // six commits and the piece after 0x1E

    // Newest first: the split message gives two records.
    EXPECT_EQ(commits[0]["subject"], "Has separator");
    // The message stops at the 0x1E; the text after it is lost to this commit.
    EXPECT_EQ(commits[0]["message"], "Has separator\n\nbefore");
    // The piece after 0x1E is read as a record of its own whose only field is the sha text; its
    // short form is the first eight characters, "after pa", and every other field is empty.
    EXPECT_EQ(commits[1]["sha"], "after part\n");
    EXPECT_EQ(commits[1]["short"], "after pa");
    EXPECT_EQ(commits[1]["parents"], json::array());
    EXPECT_EQ(commits[1]["author"], "");
    EXPECT_EQ(commits[1]["message"], "");

    // Trailing blank lines, including the one of spaces only, are dropped from the message while
    // the blank line inside it stays.
    EXPECT_EQ(commits[2]["message"], "Tail blanks\n\nbody line");
    EXPECT_EQ(commits[2]["subject"], "Tail blanks");

    // Newest first: index 0 the separator commit, 1 its fragment, 2 the tail-blanks commit, 3 the
    // merge, then the two branch commits and root last.
    const json& merge = commits[3];
    EXPECT_EQ(merge["subject"], "Merge side");
    EXPECT_EQ(merge["parents"].size(), 2u);
    const json& root = commits.back();
    EXPECT_EQ(root["subject"], "root");
    // The first commit of the history has no parents, given as an empty array, not null.
    EXPECT_EQ(root["parents"], json::array());

    // Strict ISO 8601 as git's %aI prints it: a date, T, a time, and either a signed hour and
    // minute offset or Z.
    std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))");
    // Index 1 is left out: it is the fragment, whose fields are empty rather than a real commit's.
    for (size_t i : {0u, 2u, 3u, 4u, 5u, 6u}) {
        const json& c = commits[i];
        // Eight keys, as commit_json writes them: sha, parents, author, date, subject, message,
        // short and refs.
        EXPECT_EQ(c.size(), 8u) << c;
        EXPECT_EQ(c["sha"].get<std::string>().size(), 40u) << c;
        EXPECT_EQ(c["short"], c["sha"].get<std::string>().substr(0, 8));
        EXPECT_EQ(c["refs"], json::array());
        EXPECT_EQ(c["author"], "Ada Tester");
        EXPECT_TRUE(std::regex_match(c["date"].get<std::string>(), iso)) << c["date"];
    }
    // The newest entry is the work tree's HEAD, so the log starts from HEAD and not from some
    // other ref.
    EXPECT_EQ(commits[0]["sha"], head(work_));
    std::vector<std::string> merged;
    for (const json& c : commits)
        if (c["subject"] == "main-work" || c["subject"] == "side-work") merged.push_back(c["sha"]);
    // The merge's two parents are exactly the main-work and side-work commits, in either order.
    EXPECT_THAT(merge["parents"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAreArray(merged));
}

TEST_F(GitTest, LogCountsAreDefaultedAndCapped) {
    // 600 commits in one go through fast-import rather than 600 git runs.
    std::string stream;
    // One fast-import stream of 600 commits on refs/heads/main, each with a committer time one
    // second later than the last so that c600 is the newest; "data <<END" marks where each message
    // ends.
    for (int i = 1; i <= 600; ++i) {
        stream += "commit refs/heads/main\ncommitter Ada <ada@example.test> " + std::to_string(1700000000 + i) +
                  " +0000\ndata <<END\nc" + std::to_string(i) + "\nEND\n";
        stream += "\n";
    }
    std::ofstream(base_ / "stream") << stream;
    // fast-import writes the objects and the branch into work's repository; the hard reset then
    // checks out the imported main.
    sh("git fast-import --quiet < ../stream && git reset -q --hard main", work_);
    grant("g", work_, {Scope::Read});

    struct Case {
        std::optional<std::uint32_t> asked;
        size_t listed;
    };
    // The count rules as cases: no count gives 140, zero gives none, and anything above 500 is cut
    // to 500, so 1000 yields 500.
    for (Case c : {Case{std::nullopt, 140}, Case{0, 0}, Case{1, 1}, Case{1000, 500}, Case{500, 500}}) {
        json reply = query("log", c.asked);
        ASSERT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["commits"].size(), c.listed) << (c.asked ? std::to_string(*c.asked) : "default");
    }
    // With a count of one, the single entry is the newest commit, c600.
    EXPECT_EQ(query("log", 1)["commits"][0]["subject"], "c600");
}

TEST_F(GitTest, LogOfAnEmptyRepositoryIsGitsFailure) {
    // work has no commit yet, so git log has nothing to show and fails.
    grant("g", work_, {Scope::Read});
    json reply = query("log");
    EXPECT_EQ(reply["ok"], false);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    // The failure carries git's own message and no hint; hints belong to the sync refusal.
    EXPECT_FALSE(reply.contains("hint"));
}

TEST_F(GitTest, StatusWithoutUpstreamAndWithDivergence) {
    commit(work_, "base");
    // A new local branch has no upstream configured.
    sh("git checkout -qb lonely", work_);
    grant("g", work_, {Scope::Read, Scope::Write});

    // Without an upstream the reply holds null for it and zero for both counts.
    json lonely = query("status");
    EXPECT_EQ(lonely, (json{{"ok", true}, {"branch", "lonely"}, {"upstream", nullptr}, {"ahead", 0},
                            {"behind", 0}, {"dirty", false}}));
    // No upstream, but the default remote can be fetched: the merge fails with the hint.
    json sync = query("sync");
    EXPECT_EQ(sync["ok"], false);
    // SYNC_HINT is the same hint as the divergence refusal further down.
    EXPECT_EQ(sync["hint"], SYNC_HINT);
    EXPECT_FALSE(sync["error"].get<std::string>().empty());

    // Two commits upstream that we lack, one of ours that it lacks.
    sh("git checkout -q main && git push -q -u origin main 2>/dev/null", work_);
    sh("git clone -q remote.git other");
    commit(base_ / "other", "theirs1");
    commit(base_ / "other", "theirs2");
    sh("git push -q origin main 2>/dev/null", base_ / "other");
    commit(work_, "ours");
    // An untracked file is enough to make the work tree dirty.
    std::ofstream(work_ / "untracked.txt") << "x";

    json diverged = query("status");
    // work never fetched the two commits pushed from other, so behind 2 can only come from a fetch
    // made by the status itself.
    EXPECT_EQ(diverged, (json{{"ok", true}, {"branch", "main"}, {"upstream", "origin/main"}, {"ahead", 1},
                              {"behind", 2}, {"dirty", true}}));
    std::string before = head(work_);
    json refused = query("sync");
    // Exactly three keys: ok, error and hint.
    EXPECT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["hint"],
              "Local has diverged or has uncommitted changes \xE2\x80\x94 the bridge only fast-forwards. "
              "Resolve it manually (commit/stash, then pull).");
    // The refused sync leaves HEAD where it was.
    EXPECT_EQ(head(work_), before);
}

// A listing of changes that git could not finish is no clean work tree. A group member can make a
// pipe named .gitignore in a group-writable subfolder: git's status then waits on it until the
// time limit ends it.
TEST_F(GitTest, AStatusThatGitCouldNotFinishIsAFailure) {
    // A repository without a commit: git refuses the branch query, an ordinary answer.
    std::ofstream(work_ / "untracked.txt") << "x";
    // An empty repository has no branch to name: the reply is an empty branch, and the untracked
    // file makes it dirty.
    EXPECT_EQ(request_within(work_, "status", 5s), (json{{"ok", true}, {"branch", ""}, {"dirty", true}}));

    commit(work_, "base");
    // 2775 makes shared group-writable with the set-group bit; the pipe stands where git reads
    // ignore rules, and new.txt makes git list the subfolder and so open that pipe.
    sh("mkdir shared && chmod 2775 shared && mkfifo shared/.gitignore && echo new > shared/new.txt", work_);
    const auto start = std::chrono::steady_clock::now();
    // The error joins "status failed: " with the time-out message of run_git, in which the limit
    // is written as "3s".
    EXPECT_EQ(request_within(work_, "status", 3s),
              (json{{"ok", false}, {"error", "status failed: git timed out after 3s"}}));
    // Finishing well inside the 60 seconds shows that the limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

    // With the pipe gone the status completes; shared/new.txt and untracked.txt still make it
    // dirty.
    fs::remove(work_ / "shared" / ".gitignore");
    EXPECT_EQ(request_within(work_, "status", 5s), (json{{"ok", true}, {"branch", "main"}, {"dirty", true}}));
    sh("rm -r shared untracked.txt", work_);
    // Only once every untracked file is removed does the status report a clean tree.
    EXPECT_EQ(request_within(work_, "status", 5s), (json{{"ok", true}, {"branch", "main"}, {"dirty", false}}));
}

// A fetch would start git's automatic housekeeping, which leaves its session and outlives the
// program: a repository that asks for it at once (two packs, with a limit of one) is not packed by
// the bridge's status and sync. git packs its loose references before it leaves, so that shows.
TEST_F(GitTest, NoAutomaticHousekeepingStarts) {
    commit(work_, "base");
    // push -u gives an upstream, and repack -d folds all objects into a single pack.
    sh("git push -q -u origin main 2>/dev/null && git repack -dq", work_);
    commit(work_, "second");
    // A second pack, and settings by which git should run its housekeeping as soon as there is
    // more than one pack.
    sh("git repack -dq && git config gc.auto 1 && git config gc.autoPackLimit 1", work_);
    auto packs = [&] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(work_ / ".git" / "objects" / "pack"))
            count += entry.path().extension() == ".pack";
        return count;
    };
    // The precondition: two packs, already over the limit of one.
    ASSERT_EQ(packs(), 2u);
    sh("git clone -q remote.git other");
    commit(base_ / "other", "theirs");
    // remote gets a commit that work lacks, so the status and the sync below both have something
    // to fetch.
    sh("git push -q origin main 2>/dev/null", base_ / "other");

    grant("g", work_, {Scope::Read, Scope::Write});
    EXPECT_EQ(query("status")["ok"], true);
    sh("git reset -q --hard origin/main~1", work_);  // behind its upstream again, for the sync
    EXPECT_EQ(query("sync")["ok"], true);
    // The loose ref of main is still a file and no packed-refs exists: git's housekeeping packs
    // references, and none ran.
    EXPECT_TRUE(fs::is_regular_file(work_ / ".git" / "refs" / "heads" / "main"));
    EXPECT_FALSE(fs::exists(work_ / ".git" / "packed-refs"));
    // No gc.pid either, and still two packs: no housekeeping ran, in the background or otherwise.
    EXPECT_FALSE(fs::exists(work_ / ".git" / "gc.pid"));
    EXPECT_EQ(packs(), 2u);
}

TEST_F(GitTest, SyncFastForwards) {
    commit(work_, "base");
    sh("git push -q -u origin main 2>/dev/null", work_);
    sh("git clone -q remote.git other");
    commit(base_ / "other", "next1");
    commit(base_ / "other", "next2");
    sh("git push -q origin main 2>/dev/null", base_ / "other");
    // Write alone is enough for sync.
    grant("g", work_, {Scope::Write});

    json reply = query("sync");
    std::string remote_head = head(base_ / "other");
    // git chooses the length of the short id; the reply must use the same one.
    std::string short_head = sh("git rev-parse --short HEAD", work_);
    short_head.pop_back();  // the line feed
    // The fast-forward answers ok with the new head in git's short form.
    EXPECT_EQ(reply, (json{{"ok", true}, {"head", short_head}}));
    EXPECT_EQ(head(work_), remote_head);
    // rfind(x, 0) == 0 holds only when x is a prefix: the short head begins the remote's full id.
    EXPECT_EQ(remote_head.rfind(reply["head"].get<std::string>(), 0), 0u);
}

TEST_F(GitTest, SyncReportsAFailedFetch) {
    commit(work_, "base");
    // The remote's URL names a path that does not exist, so any fetch fails.
    sh("git push -q -u origin main 2>/dev/null && git remote set-url origin ../gone.git", work_);
    grant("g", work_, {Scope::Write});
    json reply = query("sync");
    EXPECT_EQ(reply["ok"], false);
    // The failure keeps git's message after the "fetch failed: " prefix.
    EXPECT_THAT(reply["error"].get<std::string>(), ::testing::StartsWith("fetch failed: "));
    // No hint: a failed fetch is not the divergence refusal.
    EXPECT_FALSE(reply.contains("hint"));
    // status ignores the failed fetch and answers from what it has.
    grant("r", work_, {Scope::Read});
    json status = query("status", std::nullopt, "r");
    EXPECT_EQ(status["ok"], true);
    // The upstream still comes from the remote-tracking ref that the earlier push left.
    EXPECT_EQ(status["upstream"], "origin/main");
}

TEST_F(GitTest, FolderThatIsNoRepositoryAndUnknownOps) {
    fs::create_directories(base_ / "plain");
    grant("plain", base_ / "plain", {Scope::Read, Scope::Write});
    // Even "nonsense" is answered NOT_A_REPOSITORY: the repository test comes before the op name
    // is looked at.
    for (const char* op : {"log", "sync", "status", "nonsense"})
        EXPECT_EQ(query(op, std::nullopt, "plain"), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << op;

    commit(work_, "base");
    grant("g", work_, {Scope::Read});
    // Op names must match exactly: capitals, an empty name and a trailing space are each unknown.
    for (const char* op : {"Log", "", "SYNC", "log "})
        EXPECT_EQ(query(op), (json{{"ok", false}, {"error", "unknown git op"}})) << op;
    // The repository's metadata folder granted on its own is no work tree (a bare repository to
    // git), nor is a folder inside it.
    grant("meta", work_ / ".git", {Scope::Read});
    // A folder inside .git is no work tree either.
    grant("refs", work_ / ".git" / "refs", {Scope::Read});
    for (const char* id : {"meta", "refs"})
        EXPECT_EQ(query("status", std::nullopt, id), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << id;

    // A linked work tree of the user's own, whose .git is a file naming its repository.
    sh("git worktree add -q ../linked", work_);
    grant("linked", base_ / "linked", {Scope::Read});
    json linked = query("log", std::nullopt, "linked");
    ASSERT_EQ(linked["ok"], true) << linked;
    // linked was made from work's HEAD, so its newest commit is that HEAD.
    EXPECT_EQ(linked["commits"][0]["sha"], head(work_));
}

// A granted folder below the top of a work tree answers for the whole repository, as git's own
// status does there.
TEST_F(GitTest, ASubfolderAnswersForItsWholeRepository) {
    fs::create_directories(work_ / "sub" / "deeper");
    // A file two folders down, committed with base so the subfolders are part of the repository.
    std::ofstream(work_ / "sub" / "deeper" / "inside.txt") << "in";
    sh("echo top > top.txt && git add . && git commit -qm base && git push -q -u origin main 2>/dev/null", work_);
    // other pushes "next", which work lacks: one behind.
    sh("git clone -q remote.git other && cd other && echo next > next.txt && git add next.txt"
       " && git commit -qm next && git push -q 2>/dev/null");
    // One local commit that remote lacks: one ahead.
    commit(work_, "ours");
    // A change at the top, outside both granted folders: dirty must still be true, so status
    // answers for the whole work tree.
    std::ofstream(work_ / "top.txt") << "changed outside the subfolders";

    for (const char* sub : {"sub", "sub/deeper"}) {
        grant(sub, work_ / sub, {Scope::Read, Scope::Write});
        EXPECT_EQ(query("status", std::nullopt, sub), (json{{"ok", true}, {"branch", "main"},
                                                           {"upstream", "origin/main"}, {"ahead", 1},
                                                           {"behind", 1}, {"dirty", true}}))
            << sub;
        json log = query("log", std::nullopt, sub);
        ASSERT_EQ(log["ok"], true) << sub << " " << log;
        std::vector<std::string> subjects;
        for (const json& c : log["commits"]) subjects.push_back(c["subject"]);
        // The log lists every commit of the repository, from either subfolder.
        EXPECT_THAT(subjects, ::testing::UnorderedElementsAre("ours", "next", "base")) << sub;
    }
    // Diverged: the merge is refused for the whole repository, as at its top.
    EXPECT_EQ(query("sync", std::nullopt, "sub/deeper")["hint"], SYNC_HINT);
    sh("git reset -q --hard HEAD~1", work_);  // ours and the change dropped: one behind
    json synced = query("sync", std::nullopt, "sub/deeper");
    EXPECT_EQ(synced["ok"], true) << synced;
    // After the fast-forward work's HEAD equals other's.
    EXPECT_EQ(head(work_), head(base_ / "other"));
}

// The user's own git environment reaches git: here the ssh command that a fetch over ssh:// runs.
TEST_F(GitTest, TheUsersSshCommandCarriesTheFetch) {
    commit(work_, "base");
    fs::create_directories(base_ / "bin");
    const fs::path record = base_ / "ssh-args";
    const fs::path script = base_ / "bin" / "recording-ssh";
    // The recording ssh writes its arguments one per line, then exits 1, so the fetch fails
    // without reaching any host.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\nexit 1\n";
    // owner_all gives the owner read, write and execute, so git can start the script.
    fs::permissions(script, fs::perms::owner_all);
    // An ssh URL with user, host, port and path, each of which must show in the recorded
    // arguments.
    sh("git remote set-url origin ssh://git@example.invalid:2222/team/x.git", work_);
    ScopedEnv ssh("GIT_SSH_COMMAND", script.string());
    ScopedEnv variant("GIT_SSH_VARIANT", "ssh");  // else git first asks the command which it is
    grant("g", work_, {Scope::Read});
    // The status still answers ok after its fetch failed.
    EXPECT_EQ(query("status")["ok"], true);
    const std::string args = testing::read_file(record);
    EXPECT_THAT(args, ::testing::HasSubstr("git@example.invalid\n"));
    EXPECT_THAT(args, ::testing::HasSubstr("2222\n"));
    // The command run on the remote side names the repository path from the URL.
    EXPECT_THAT(args, ::testing::HasSubstr("git-upload-pack '/team/x.git'"));
}

// The files of a bare repository written into a granted folder, as the file routes can write
// them: git must not take the folder for a repository, and the command they name never runs.
TEST_F(GitTest, PlantedBareRepositoryIsNoRepository) {
    const fs::path planted = base_ / "planted";
    // objects, refs/heads and HEAD form the layout by which git takes a folder for a bare
    // repository.
    fs::create_directories(planted / "objects");
    fs::create_directories(planted / "refs" / "heads");
    std::ofstream(planted / "HEAD") << "ref: refs/heads/keep\n";
    std::ofstream(planted / "objects" / "keep");
    std::ofstream(planted / "refs" / "heads" / "keep");
    // If git read this config for a fetch over the ssh remote, the command would create the mark
    // file.
    std::ofstream(planted / "config") << "[core]\n\tsshCommand = touch '" << (base_ / "mark").string()
                                      << "'; false\n[remote \"origin\"]\n\turl = ssh://example.invalid/x.git\n";
    grant("g", planted, {Scope::Read, Scope::Write});
    for (const char* op : {"status", "sync", "log"})
        EXPECT_EQ(query(op), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << op;
    // No mark: none of the three ops ran the planted command.
    EXPECT_FALSE(fs::exists(base_ / "mark"));
}

// git's own rule on repositories that another user owns stays: the bridge names the folder's
// .git to git only after git found it there by that rule.
TEST_F(GitTest, RepositoryOwnedByAnotherUserIsNoRepository) {
#ifdef _WIN32
    GTEST_SKIP() << "the owner is changed the POSIX way";
#else
    // Only root can hand a folder to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
#endif
    commit(work_, "base");
    grant("g", work_, {Scope::Read});
    // Before the owner changes, the same grant answers, so the later refusal comes from the owner
    // alone.
    ASSERT_EQ(query("status")["ok"], true);
    // uid 65534 is the other user these tests use.
    sh("chown -R 65534 work/.git");
    // Refused before git reads a file of it; the user's safe.directory lets git itself read it,
    // but its owner could change what git reads between two of the bridge's runs.
    const json refused{{"ok", false},
                       {"error", std::string(GIT_FILES_REFUSAL) + fs::canonical(work_).string() +
                                     "/.git belongs to another user."}};
    EXPECT_EQ(query("status"), refused);
    // The user's safe.directory names the work tree, which lets git itself read it; the bridge
    // still refuses.
    std::ofstream(base_ / "home" / ".gitconfig", std::ios::app)
        << "[safe]\n\tdirectory = " << fs::canonical(work_).string() << "\n";
    EXPECT_EQ(query("status"), refused);
}

TEST_F(GitTest, ScopeRules) {
    commit(work_, "base");
    // Git scope next to Read or Write does not stand in for the other one.
    grant("read", work_, {Scope::Read, Scope::Git});
    grant("write", work_, {Scope::Write, Scope::Git});
    // sync needs Write: a Read grant is denied with 403 and a plain-text body.
    EXPECT_EQ(query("sync", std::nullopt, "read", 403), json("denied: ScopeNotGranted"));
    // log, status and any unknown op need Read: a Write grant is denied for each.
    for (const char* op : {"log", "status", "nonsense"})
        EXPECT_EQ(query(op, std::nullopt, "write", 403), json("denied: ScopeNotGranted")) << op;
    // A grant id that was never registered is UnknownGrant, also 403.
    EXPECT_EQ(query("log", std::nullopt, "missing", 403), json("denied: UnknownGrant"));
    // The read grant's status answers, so the 403s above come from scopes alone.
    EXPECT_EQ(query("status", std::nullopt, "read")["ok"], true);
}

TEST_F(GitTest, GitMissingFromPath) {
    commit(work_, "base");
    grant("g", work_, {Scope::Read, Scope::Write});
    fs::create_directories(base_ / "empty-bin");
    // PATH holds only an empty folder, so no git can be started.
    ScopedEnv path("PATH", (base_ / "empty-bin").string());
    for (const char* op : {"log", "sync", "status"})
        EXPECT_EQ(query(op), (json{{"ok", false}, {"error", NOT_A_REPOSITORY}})) << op;
    auto direct = run_git(repository(work_), {"log"});
    ASSERT_FALSE(direct);
    // Called directly, run_git reports the start failure with the system's message and error
    // number.
    EXPECT_EQ(direct.error(), "could not run git: No such file or directory (os error 2)");
}

// A repository whose own files name programs, as another local user could plant them into a
// folder that everyone may write. Every program leaves a mark named after itself when it runs;
// the bridge's git must run none of them, and the repository must still answer.
class PlantedConfigTest : public GitTest {
protected:
    // A program that leaves its mark, then does `then`.
    std::string program(const std::string& name, const std::string& then = "exit 1") {
        // All programs share base_/bin; each writes its mark under base_/marks/<name>.
        fs::create_directories(base_ / "bin");
        auto path = base_ / "bin" / name;
        // The mark is made before anything else, so a run shows even when `then` fails; the
        // default exit 1 makes every program fail after marking.
        std::ofstream(path) << "#!/bin/sh\ntouch '" << (base_ / "marks" / name).string() << "'\n" << then << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    std::vector<std::string> marks() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_ / "marks"))
            names.push_back(entry.path().filename().string());
        // Sorted so that a case's marks compare with its list in a fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // In a folder of its own: remote.git, "work" tracking it, and "other", whose commit "next"
    // the remote has and work lacks.
    fs::path repositories(const std::string& name) {
        // Each case gets a folder of its own, so planted settings never reach another case.
        fs::path dir = base_ / name;
        fs::create_directories(dir);
        // remote.git, work with one commit "base" tracking origin/main, and other with "next"
        // pushed: work is one behind.
        sh("git init -q --bare -b main remote.git && git clone -q remote.git work 2>/dev/null && cd work"
           " && echo base > base.txt && git add base.txt && git commit -qm base"
           " && git push -q -u origin main 2>/dev/null"
           " && cd .. && git clone -q remote.git other 2>/dev/null && cd other"
           " && echo next > next.txt && git add next.txt && git commit -qm next && git push -q 2>/dev/null",
           dir);
        return dir;
    }

    // Lines added to the user's own configuration until the returned object ends.
    std::shared_ptr<void> user_config(const std::string& lines) {
        const fs::path file = base_ / "home" / ".gitconfig";
        // The file's contents before the change are kept so they can be written back.
        auto before = std::make_shared<std::string>(testing::read_file(file));
        std::ofstream(file, std::ios::app) << lines;
        // A shared_ptr built from nullptr with a deleter still calls the deleter when the last
        // owner goes; the deleter writes the saved contents back.
        return std::shared_ptr<void>(nullptr, [file, before](void*) { std::ofstream(file) << *before; });
    }
};

TEST_F(PlantedConfigTest, NoProgramOfTheRepositoryRuns) {
    // Programs touch files in marks, so the folder must exist before any of them runs.
    fs::create_directories(base_ / "marks");
    // Wraps a value in single quotes for the shell; the paths used here contain none.
    auto q = [](const std::string& text) { return "'" + text + "'"; };
    using Keep = std::vector<std::shared_ptr<void>>;
    struct Case {
        std::string name;
        // Plants the configuration into dir/work; what it returns lives until the case ends.
        std::function<Keep(const fs::path& dir)> plant;
        // The status of an ssh remote or an unreachable remote still answers ok, so ok and
        // fast_forwarded are given case by case.
        std::vector<std::pair<std::string, bool>> ops;  // each op, and whether it answers ok
        bool fast_forwarded;                            // work ends at the remote's commit
        std::vector<std::string> marks = {};            // the programs that may run: the user's own
        std::string error = {};                         // when set, every op's answer is this failure
    };
    // Turns origin into an ssh remote, so a fetch starts the ssh command.
    const std::string ssh_remote = "git remote set-url origin ssh://example.invalid/x.git";
    const std::vector<Case> cases = {
        {"ssh command of an ssh remote",
         [&](const fs::path& dir) {
             // The repository's own sshCommand; its fetch fails, so sync answers false and status
             // answers ok.
             sh("git config core.sshCommand " + q(program("ssh")) + " && " + ssh_remote, dir / "work");
             return Keep{};
         },
         {{"status", true}, {"sync", false}}, false},
        {"file-system monitor",
         [&](const fs::path& dir) {
             // A file-system monitor that git would start to list changes.
             sh("git config core.fsmonitor " + q(program("fsmonitor")), dir / "work");
             return Keep{};
         },
         {{"status", true}, {"sync", true}}, true},
        {"hooks in the repository's own folder",
         [&](const fs::path& dir) {
             // Hooks that a merge, a reference update, an index write, housekeeping or a checkout
             // would start.
             for (const char* hook : {"post-merge", "reference-transaction", "post-index-change", "pre-auto-gc",
                                      "post-checkout"})
                 sh(std::string("cp ") + q(program(std::string("hook-") + hook)) + " .git/hooks/" + hook, dir / "work");
             return Keep{};
         },
         {{"status", true}, {"sync", true}}, true},
        {"hooks folder named by the configuration",
         [&](const fs::path& dir) {
             // Hooks kept outside the repository and named by core.hooksPath.
             sh("mkdir hooks && cp " + q(program("hooks-path-merge")) + " hooks/post-merge && cp " +
                    q(program("hooks-path-refs")) + " hooks/reference-transaction" +
                    " && git -C work config core.hooksPath " + q((dir / "hooks").string()),
                dir);
             return Keep{};
         },
         {{"sync", true}}, true},
        {"pagers",
         [&](const fs::path& dir) {
             // The general pager and the pagers for log and status.
             sh("git config core.pager " + q(program("pager")) + " && git config pager.log " + q(program("pager-log")) +
                    " && git config pager.status " + q(program("pager-status")),
                dir / "work");
             return Keep{};
         },
         {{"log", true}, {"status", true}}, false},
        {"filters chosen by the work tree's attributes",
         [&](const fs::path& dir) {
             // Every file goes through filter "evil"; the old time stamp makes base.txt differ
             // from its index entry, so a status has to read it again through the clean filter.
             sh("echo '* filter=evil' > .gitattributes && touch -d 2001-01-01 base.txt"
                " && git config filter.evil.clean " + q(program("filter-clean")) +
                    " && git config filter.evil.smudge " + q(program("filter-smudge")) +
                    " && git config filter.evil.process " + q(program("filter-process")) +
                    " && git config filter.evil.required true",
                dir / "work");
             return Keep{};
         },
         {{"status", true}, {"sync", true}}, true},
        {"diff programs",
         [&](const fs::path& dir) {
             // An external diff program, plus a text conversion and diff command for every file.
             sh("echo '* diff=evil' > .gitattributes && git config diff.external " + q(program("diff-external")) +
                    " && git config diff.evil.textconv " + q(program("diff-textconv")) +
                    " && git config diff.evil.command " + q(program("diff-command")),
                dir / "work");
             return Keep{};
         },
         {{"sync", true}, {"log", true}}, true},
        // git takes the first upload-pack it reads: nothing on the command line can take it back.
        {"upload-pack of a remote on this computer",
         [&](const fs::path& dir) {
             // git takes the first upload-pack value it reads, so the bridge refuses every op,
             // status and log included, with the message in error.
             sh("git config remote.origin.uploadpack " + q(program("uploadpack")) +
                    " && git config remote.origin.receivepack " + q(program("receivepack")),
                dir / "work");
             return Keep{};
         },
         {{"status", false}, {"sync", false}, {"log", false}}, false, {},
         "The repository's own configuration sets remote.origin.uploadpack, a program that the bridge does not run."},
        {"upload-pack that the user's own configuration names first, of a file:// remote",
         [&](const fs::path& dir) {
             sh("git remote set-url origin " + q("file://" + (dir / "remote.git").string()) +
                    " && git config remote.origin.uploadpack " + q(program("uploadpack-late")),
                dir / "work");
             // The user's own uploadpack is read first and wins, so no refusal; the repository's
             // program still must not run.
             return Keep{user_config("[remote \"origin\"]\n\tuploadpack = git-upload-pack\n")};
         },
         {{"status", true}, {"sync", true}}, true},
        // git runs git-remote-<vcs>: with a slash, a path in the work tree, where the file
        // routes can write.
        {"a remote helper named by a path in the work tree",
         [&](const fs::path& dir) {
             // The helper name x/../vcs-helper goes through the folder git-remote-x, so git would
             // start vcs-helper from the work tree.
             sh("mkdir git-remote-x && cp " + q(program("vcs-helper")) +
                    " vcs-helper && git config remote.origin.vcs x/../vcs-helper",
                dir / "work");
             return Keep{};
         },
         {{"status", false}, {"sync", false}}, false, {},
         "The repository's own configuration sets remote.origin.vcs, a program that the bridge does not run."},
        // The user's own value stands (git takes the last one read): no refusal.
        {"a remote helper that the user's own configuration names",
         [&](const fs::path& dir) {
             sh("mkdir git-remote-x && cp " + q(program("vcs-late")) +
                    " vcs-late && git config remote.origin.vcs x/../vcs-late",
                dir / "work");
             // The user's vcs value is read last and so stands; no refusal, and a status still
             // answers.
             return Keep{user_config("[remote \"origin\"]\n\tvcs = no-such-helper\n")};
         },
         {{"status", true}}, false},
        {"ext transport",
         [&](const fs::path& dir) {
             // The ext transport would start the program in the URL; it runs even though the
             // repository allows ext.
             sh("git config protocol.ext.allow always && git remote set-url origin " +
                    q("ext::" + program("ext") + " %S"),
                dir / "work");
             return Keep{};
         },
         {{"status", true}}, false},
        {"proxy of the git protocol",
         [&](const fs::path& dir) {
             sh("git config core.gitProxy " + q(program("git-proxy")) +
                    " && git remote set-url origin git://example.invalid/x.git",
                dir / "work");
             return Keep{};
         },
         {{"status", true}}, false},
        {"alternate refs command",
         [&](const fs::path& dir) {
             // An alternates file pointing at alt.git, with a command git would run to list its
             // refs.
             sh("git init -q --bare alt.git && echo " + q((dir / "alt.git" / "objects").string()) +
                    " > work/.git/objects/info/alternates && git -C work config core.alternateRefsCommand " +
                    q(program("alternate-refs")),
                dir);
             return Keep{};
         },
         {{"status", true}, {"sync", true}}, true},
        {"signature program of checked merges",
         [&](const fs::path& dir) {
             // A commit with a signature header, which the merge must check.
             sh("c=$(printf 'tree %s\\nparent %s\\nauthor A <a@example.test> 1700000000 +0000\\n"
                "committer A <a@example.test> 1700000000 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n x\\n"
                " -----END PGP SIGNATURE-----\\n\\nsigned\\n' $(git rev-parse HEAD^{tree}) $(git rev-parse HEAD)"
                " | git hash-object -t commit -w --stdin) && git push -q origin $c:refs/heads/main 2>/dev/null",
                dir / "other");
             // Requires checked signatures on merges: the sync of the signed commit fails, and
             // neither gpg program runs.
             sh("git config merge.verifySignatures true && git config gpg.program " + q(program("gpg")) +
                    " && git config gpg.openpgp.program " + q(program("gpg-openpgp")),
                dir / "work");
             return Keep{};
         },
         {{"sync", false}}, false},
        {"credential helpers, password program and cookies of an http remote",
         [&](const fs::path& dir) {
             // An HTTP server that always answers 401 with a Basic challenge and a cookie, so git
             // would ask for credentials and could store the cookie.
             auto server = std::make_shared<testing_support::LoopbackHttpServer>([](const std::string&) {
                 return testing_support::LoopbackHttpServer::response(
                     "401 Unauthorized", "",
                     "WWW-Authenticate: Basic realm=\"x\"\r\nSet-Cookie: planted=1; Path=/\r\n");
             });
             const std::string url = server->url("/x.git");
             sh("git remote set-url origin " + url + " && git config credential.helper " + q(program("helper")) +
                    " && git config credential." + url + ".helper " + q(program("helper-for-url")) +
                    " && git config core.askPass " + q(program("askpass")) + " && git config http.saveCookies true" +
                    " && git config http.cookieFile " + q((base_ / "marks" / "cookies").string()),
                dir / "work");
             // The user's own helper still asks first.
             return Keep{server, user_config("[credential]\n\thelper = " + program("user-helper") + "\n")};
         },
         {{"status", true}, {"sync", false}}, false, {"user-helper"}},
        {"configuration included from another file",
         [&](const fs::path& dir) {
             // The included file sets both a monitor and an ssh command; neither may run.
             std::ofstream(dir / "included") << "[core]\n\tfsmonitor = " << program("included-fsmonitor")
                                             << "\n\tsshCommand = " << program("included-ssh") << "\n";
             sh("git config include.path " + q((dir / "included").string()) + " && " + ssh_remote, dir / "work");
             return Keep{};
         },
         {{"status", true}}, false},
        {"a .git file naming a repository elsewhere",
         [&](const fs::path& dir) {
             // work's .git becomes a file naming elsewhere.git, which carries its own monitor and
             // post-merge hook.
             sh("mv work/.git elsewhere.git && echo " + q("gitdir: " + (dir / "elsewhere.git").string()) +
                    " > work/.git && git --git-dir=elsewhere.git config core.fsmonitor " +
                    q(program("gitfile-fsmonitor")) + " && cp " + q(program("gitfile-hook")) +
                    " elsewhere.git/hooks/post-merge",
                dir);
             return Keep{};
         },
         {{"status", true}, {"sync", true}}, true},
        {"a submodule with programs of its own",
         [&](const fs::path& dir) {
             // A submodule with a filter and ssh command of its own, with recursion into
             // submodules turned on.
             sh("git init -q sub && cd sub && echo s > s.txt && git add s.txt && git commit -qm s"
                " && echo '* filter=evil' > .gitattributes && touch -d 2001-01-01 s.txt"
                " && git config filter.evil.clean " + q(program("sub-filter")) +
                    " && git config remote.origin.url ssh://example.invalid/s.git && git config core.sshCommand " +
                    q(program("sub-ssh")) +
                    " && cd .. && git add sub 2>/dev/null"
                    " && printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./sub\\n' > .gitmodules"
                    " && git add .gitmodules && git commit -qm sub && git config submodule.sub.url ./sub"
                    " && git config submodule.sub.active true && git config submodule.recurse true"
                    " && git config fetch.recurseSubmodules true",
                dir / "work");
             return Keep{};
         },
         {{"status", true}}, false},
        // Settings in the environment are not the user's configuration; the ssh command is the
        // user's own transport, and runs.
        {"git's variables in the bridge's own environment",
         [&](const fs::path& dir) {
             // The environment sets a monitor two ways and also an ssh command: the monitor
             // settings are ignored, the ssh command is the user's transport and leaves its mark.
             sh(ssh_remote, dir / "work");
             const std::string fsmonitor = "'core.fsmonitor'='" + program("env-fsmonitor") + "'";
             return Keep{std::make_shared<ScopedEnv>("GIT_CONFIG_PARAMETERS", fsmonitor),
                         std::make_shared<ScopedEnv>("GIT_CONFIG_COUNT", "1"),
                         std::make_shared<ScopedEnv>("GIT_CONFIG_KEY_0", "core.fsmonitor"),
                         std::make_shared<ScopedEnv>("GIT_CONFIG_VALUE_0", program("env-fsmonitor-count")),
                         std::make_shared<ScopedEnv>("GIT_SSH_COMMAND", program("env-ssh"))};
         },
         {{"status", true}}, false, {"env-ssh"}},
        {"the user's own programs still run in place of the repository's",
         [&](const fs::path& dir) {
             // The repository names its own ssh command and clean filter for the same keys that
             // the user's configuration sets.
             sh("echo '* filter=mine' > .gitattributes && touch -d 2001-01-01 base.txt && " + ssh_remote +
                    " && git config core.sshCommand " + q(program("repo-ssh")) + " && git config filter.mine.clean " +
                    q(program("repo-filter")),
                dir / "work");
             // user-filter runs cat, so filtering succeeds and the status answers ok.
             return Keep{user_config("[core]\n\tsshCommand = " + program("user-ssh") +
                                     "\n[filter \"mine\"]\n\tclean = " + program("user-filter", "cat") + "\n")};
         },
         {{"status", true}}, false, {"user-filter", "user-ssh"}},
    };

    int n = 0;
    for (const Case& c : cases) {
        // Grant ids and folders follow the case's position: case0, case1 and so on.
        const std::string id = "case" + std::to_string(n++);
        const fs::path dir = repositories(id);
        // What plant returns lives in keep until this case's ops are done.
        Keep keep = c.plant(dir);
        grant(id, dir / "work", {Scope::Read, Scope::Write});
        for (const auto& [op, ok] : c.ops) {
            json reply = query(op, std::nullopt, id);
            EXPECT_EQ(reply["ok"], ok) << c.name << ": " << op << " " << reply;
            if (!c.error.empty()) {
                // Where the case names an error, the whole reply must be exactly that failure.
                EXPECT_EQ(reply, (json{{"ok", false}, {"error", c.error}})) << c.name << ": " << op;
            }
        }
        // Cleared before the checks below, so user configuration and environment are back and any
        // server or process is gone.
        keep.clear();
        // Compares whether work now sits on other's commit with what the case expects.
        EXPECT_EQ(c.fast_forwarded, head(dir / "work") == head(dir / "other")) << c.name;
        EXPECT_EQ(marks(), c.marks) << c.name;
        // The marks folder is emptied so the next case starts with none.
        for (const auto& mark : fs::directory_iterator(base_ / "marks")) fs::remove(mark.path());
    }
}

// The rule on who may change what git reads: the repository's folders and configuration files,
// and the files they include, must be the user's and writable by nobody else. Another local user
// is uid 65534 and its group; the ordinary repositories of the user beside them.
TEST_F(PlantedConfigTest, FilesThatAnotherUserCouldChangeAreRefused) {
#ifndef _WIN32
    // Changing owners and groups to other ids needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
#endif
    using Keep = std::vector<std::shared_ptr<void>>;
    struct Case {
        std::string name;
        std::function<Keep(const fs::path& dir)> plant;  // into dir/work
        // Receives the case's canonical folder so expected paths match those in the reply.
        std::function<std::string(const fs::path& dir)> error;  // empty: the repository answers
        // The granted folder, relative to the case's folder.
        std::string granted = "work";
    };
    const std::string refused(GIT_FILES_REFUSAL);
    auto none = [](const fs::path&) { return std::string(); };
    // Sets a key in work's repository configuration, with the value quoted for the shell.
    auto git_config = [&](const fs::path& dir, const std::string& key, const fs::path& value) {
        sh("git config " + key + " '" + value.string() + "'", dir / "work");
    };
    const std::vector<Case> cases = {
        {"the user's repository", [](const fs::path&) { return Keep{}; }, none},
        {"configuration writable by another group",
         [&](const fs::path& dir) {
             // Group 65534 with write on the config: other members of that group could change it.
             sh("chgrp 65534 .git/config && chmod g+w .git/config", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/.git/config").string() + " is writable by other members of its group."; }},
        {"writable by the user's own group (umask 002)",
         [&](const fs::path& dir) {
             // Group write for the user's own group is allowed.
             sh("chmod -R g+w . && chgrp -R \"$(id -g)\" .", dir / "work");
             return Keep{};
         },
         none},
        {"configuration writable by every user",
         [&](const fs::path& dir) {
             // o+w on the config: any user could change it.
             sh("chmod o+w .git/config", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/.git/config").string() + " is writable by every user."; }},
        {"the .git folder of another user",
         [&](const fs::path& dir) {
             sh("chown 65534 .git", dir / "work");
             // safe.directory = * lets git itself accept the folder; the bridge still refuses it.
             return Keep{user_config("[safe]\n\tdirectory = *\n")};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/.git").string() + " belongs to another user."; }},
        {"a work tree's top that every user may write",
         [&](const fs::path& dir) {
             // 777 on the work tree's top would let anyone replace .git.
             sh("chmod 777 work", dir);
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work").string() + " is writable by every user."; }},
        {"a work tree's top in which others cannot replace the .git folder (sticky)",
         [&](const fs::path& dir) {
             // The sticky bit keeps others from renaming or removing .git, so 1777 is allowed.
             sh("chmod 1777 work", dir);
             return Keep{};
         },
         none},
        {"a .git link",
         [&](const fs::path& dir) {
             // .git as a symbolic link is refused even though it leads to the user's own
             // repository.
             sh("mv work/.git real.git && ln -s ../real.git work/.git", dir);
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/.git").string() + " is a link."; }},
        {"an include of another user's file",
         [&](const fs::path& dir) {
             std::ofstream(dir / "theirs.inc") << "[x]\n\ty = 1\n";
             sh("chown 65534 theirs.inc", dir);
             // An include path is an absolute path to the other user's file.
             git_config(dir, "include.path", dir / "theirs.inc");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "theirs.inc").string() + " belongs to another user."; }},
        {"an include whose condition does not hold, of another user's file",
         [&](const fs::path& dir) {
             std::ofstream(dir / "theirs.inc");
             sh("chown 65534 theirs.inc", dir);
             // The include's condition does not hold, yet the file it names is still checked.
             git_config(dir, "includeIf.onbranch:elsewhere.path", dir / "theirs.inc");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "theirs.inc").string() + " belongs to another user."; }},
        {"an include of a pipe that another user feeds",
         [&](const fs::path& dir) {
             sh("mkfifo fifo.inc && chown 65534 fifo.inc", dir);
             // A writer that keeps filling the pipe, so git would not block on it; the refusal
             // then comes only from the file not being regular.
             auto writer = start_process(
                 ProcessSpec{{"sh", "-c", "while :; do printf '[x]\\n\\ty = 1\\n' > '" + (dir / "fifo.inc").string() + "'; done"}},
                 StreamTarget::null(), StreamTarget::null());
             EXPECT_TRUE(writer) << writer.error();
             git_config(dir, "include.path", dir / "fifo.inc");
             auto child = std::make_shared<ChildProcess>(std::move(*writer));
             // The deleter kills the writer's process tree and waits for it when the case ends.
             return Keep{std::shared_ptr<void>(nullptr, [child](void*) {
                 child->kill_tree();
                 child->wait();
             })};
         },
         [&](const fs::path& dir) { return refused + (dir / "fifo.inc").string() + " is not a regular file."; }},
        {"an include of a pipe that nobody feeds (git would wait on it until its time limit)",
         [&](const fs::path& dir) {
             sh("mkfifo idle.inc", dir);
             git_config(dir, "include.path", dir / "idle.inc");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "idle.inc").string() + " is not a regular file."; }},
        {"a granted subfolder below a folder that every user may write",
         [&](const fs::path& dir) {
             // The granted folder is open/sub: the folders between the work tree's top and it are
             // checked as well.
             sh("mkdir -p open/sub && chmod 777 open", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/open").string() + " is writable by every user."; },
         "work/open/sub"},
        {"an include still missing, in a folder where every user may make it",
         [&](const fs::path& dir) {
             // The include does not exist yet, but anyone may create it in the world-writable
             // folder.
             sh("mkdir shared && chmod 1777 shared", dir);
             git_config(dir, "include.path", dir / "shared/later.inc");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "shared").string() + " is writable by every user, and git reads " +
                    (dir / "shared/later.inc").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"an include of the user's own in that folder, where others cannot replace it",
         [&](const fs::path& dir) {
             sh("mkdir shared && chmod 1777 shared && printf '[x]\\n\\ty = 1\\n' > shared/mine.inc", dir);
             // A relative include is read from the folder of the config file: work/.git/config
             // with ../../shared resolves to dir/shared/mine.inc.
             git_config(dir, "include.path", "../../shared/mine.inc");
             return Keep{};
         },
         none},
        {"an include through another user's link in a sticky folder of another group",
         [&](const fs::path& dir) {
             // The folder is sticky and group 65534 may write it, but the link in it is owned by
             // 65534, which makes it that user's.
             sh("mkdir shared && chgrp 65534 shared && chmod 1775 shared && printf '[x]\\n\\ty = 1\\n' > shared/mine.inc && "
                "ln -s mine.inc shared/theirs.inc && chown -h 65534 shared/theirs.inc",
                dir);
             git_config(dir, "include.path", dir / "shared/theirs.inc");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "shared/theirs.inc").string() + " belongs to another user."; }},
        {"a linked work tree whose repository's configuration another user owns",
         [&](const fs::path& dir) {
             // The linked work tree's repository is work/.git, whose config now belongs to another
             // user.
             sh("git worktree add -q ../linked && chown 65534 .git/config", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "work/.git/config").string() + " belongs to another user."; },
         "linked"},
        // The folders above what git reads count, all the way up: whoever may rename an entry
        // of one could put a twin of the user's folder in its place between two git runs.
        {"an include in a folder of the user's, below a folder that a group of others may write",
         [&](const fs::path& dir) {
             // team is group 4242 and group-writable: its members could rename conf and put a twin
             // in its place.
             sh("mkdir -p team/conf && printf '[x]\\n\\ty = 1\\n' > team/conf/team.inc && chgrp 4242 team &&"
                " chmod 2775 team",
                dir);
             git_config(dir, "include.path", dir / "team/conf/team.inc");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "team").string() + " is writable by other members of its group, and git reads " +
                    (dir / "team/conf/team.inc").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"the user's own configuration including a file below a folder that a group of others may write",
         [&](const fs::path& dir) {
             sh("mkdir -p team/conf && printf '[core]\\n\\tsshCommand = ssh\\n' > team/conf/team.inc &&"
                " chgrp 4242 team && chmod 2775 team",
                dir);
             // The include comes from the user's own configuration, and the same folder rule
             // applies to it.
             return Keep{user_config("[include]\n\tpath = " + (dir / "team/conf/team.inc").string() + "\n")};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "team").string() + " is writable by other members of its group, and git reads " +
                    (dir / "team/conf/team.inc").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"the user's own configuration including a file of the user's home",
         [&](const fs::path& dir) {
             sh("printf '[core]\\n\\tsshCommand = ssh\\n' > \"$HOME/team.inc\"", dir);
             // A file in the user's own home, reached by ~, is allowed.
             return Keep{user_config("[include]\n\tpath = ~/team.inc\n")};
         },
         none},
        {"a repository below a folder that a group of others may write",
         [&](const fs::path& dir) {
             // The case folder itself is group-writable, so the reported path is work, which git
             // reads from it.
             sh("chgrp 4242 . && chmod 2775 .", dir);
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + dir.string() + " is writable by other members of its group, and git reads " +
                    (dir / "work").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"a linked work tree whose repository lies below a folder that a group of others may write",
         [&](const fs::path& dir) {
             // For the linked tree, the repository folder git reads is work/.git/worktrees/linked,
             // below the writable folder.
             sh("git worktree add -q ../linked && chgrp 4242 . && chmod 2775 .", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "work").string() + " is writable by other members of its group, and git reads " +
                    (dir / "work/.git/worktrees/linked").string() + " from there." + std::string(GIT_FILES_ADVICE);
         },
         "linked"},
        // git goes up from where the link leads: to team/extra.cfg, not mine/extra.cfg.
        {"an include's \"..\" after a link",
         [&](const fs::path& dir) {
             sh("mkdir -p mine team/conf && printf '[include]\\n\\tpath = ../extra.cfg\\n' > team/conf/git.inc &&"
                " ln -s ../team/conf mine/cfg && printf '[x]\\n\\ty = 1\\n' > team/extra.cfg &&"
                " chown 65534 team/extra.cfg",
                dir);
             // git.inc's ../extra.cfg resolves from where the link leads, team/conf, to
             // team/extra.cfg.
             git_config(dir, "include.path", dir / "mine/cfg/git.inc");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "team/extra.cfg").string() + " belongs to another user, and git reads " +
                    (dir / "mine/cfg/../extra.cfg").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"an include through a link that names nothing yet",
         [&](const fs::path& dir) {
             // The link leads to a folder that does not exist.
             sh("mkdir mine && ln -s ../gone/later.inc mine/l", dir);
             git_config(dir, "include.path", dir / "mine/l");
             return Keep{};
         },
         [&](const fs::path& dir) { return refused + (dir / "mine/l").string() + " is a link that names nothing."; }},
        {"an include through a link of the user's into another user's folder, where nothing is yet",
         [&](const fs::path& dir) {
             // Nothing exists at the target yet, and the folder where it would appear is another
             // user's.
             sh("mkdir mine theirs && chown 65534 theirs && ln -s ../theirs/later.inc mine/l", dir);
             git_config(dir, "include.path", dir / "mine/l");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "theirs").string() + " belongs to another user, and git reads " +
                    (dir / "mine/l").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"an include through another user's link to a folder of the user's",
         [&](const fs::path& dir) {
             // The folder mine is the user's, but the link theirs that leads into it belongs to
             // 65534.
             sh("mkdir mine && printf '[x]\\n\\ty = 1\\n' > mine/x.inc && ln -s mine theirs &&"
                " chown -h 65534 theirs",
                dir);
             git_config(dir, "include.path", dir / "theirs/x.inc");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "theirs").string() + " belongs to another user, and git reads " +
                    (dir / "theirs/x.inc").string() + " from there." + std::string(GIT_FILES_ADVICE);
         }},
        {"an include through a link of the user's to a folder of the user's, and up again",
         [&](const fs::path& dir) {
             // cfg leads to mine/conf, and its ../x.inc resolves to mine/x.inc: every step is the
             // user's own.
             sh("mkdir -p mine/conf && printf '[include]\\n\\tpath = ../x.inc\\n' > mine/conf/git.inc &&"
                " printf '[x]\\n\\ty = 1\\n' > mine/x.inc && ln -s mine/conf cfg",
                dir);
             git_config(dir, "include.path", dir / "cfg/git.inc");
             return Keep{};
         },
         none},
        // The mode bits show the access list's mask: "-rw-rw-r--+".
        {"configuration that another user may write through its access control list",
         [&](const fs::path& dir) {
             sh("setfacl -m u:65534:rw .git/config", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "work/.git/config").string() +
                    " is writable by another user through its access control list.";
         }},
        {"a .git folder that another group may write through its access control list",
         [&](const fs::path& dir) {
             // A named group's write entry on the .git folder.
             sh("setfacl -m g:4242:rwx .git", dir / "work");
             return Keep{};
         },
         [&](const fs::path& dir) {
             return refused + (dir / "work/.git").string() +
                    " is writable by another group through its access control list.";
         }},
        {"an access list that lets others read only",
         [&](const fs::path& dir) {
             // Read and search entries for another user and group change nothing git reads, so the
             // status answers.
             sh("setfacl -R -m u:65534:rX,g:4242:rX .", dir / "work");
             return Keep{};
         },
         none},
        {"a linked work tree of the user's own, from a subfolder",
         [&](const fs::path& dir) {
             // Granting a subfolder of a linked work tree is allowed.
             sh("git worktree add -q ../linked && mkdir ../linked/sub", dir / "work");
             return Keep{};
         },
         none, "linked/sub"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "owned" + std::to_string(n++);
        // Canonical, so the paths in expected messages are written as the bridge writes them.
        const fs::path dir = fs::canonical(repositories(id));
        Keep keep = c.plant(dir);
        grant(id, dir / c.granted, {Scope::Read});
        json reply = query("status", std::nullopt, id);
        // Computed for this case's folder; empty means the status must answer ok.
        const std::string error = c.error(dir);
        if (error.empty())
            EXPECT_EQ(reply["ok"], true) << c.name << ": " << reply;
        else
            EXPECT_EQ(reply, (json{{"ok", false}, {"error", error}})) << c.name;
        // Cleared before the next case: the user config goes back and any writer process is
        // stopped.
        keep.clear();
    }
}

// The granted folder made to lead to another repository after the checks, as git starts: git
// runs in the folder that was checked.
TEST_F(GitTest, GitRunsInTheFolderCheckedWhateverItsPathLeadsToLater) {
    commit(work_, "ours");
    sh("git init -q -b main theirs && cd theirs && echo t > t.txt && git add t.txt && git commit -qm theirs");
    // The real git, which the wrapper below runs after its swap.
    std::string real_git = sh("command -v git");
    real_git.pop_back();
    fs::create_directories(base_ / "swap-bin");
    // On the first run whose arguments include " log ", the wrapper moves work aside and leaves at
    // its path a link to theirs, then runs the real git.
    std::ofstream(base_ / "swap-bin" / "git")
        << "#!/bin/sh\ncase \" $* \" in *\" log \"*) [ -e '" << (base_ / "moved").string() << "' ] || { mv '"
        << work_.string() << "' '" << (base_ / "moved").string() << "' && ln -s '" << (base_ / "theirs").string()
        << "' '" << work_.string() << "'; };; esac\nexec '" << real_git << "' \"$@\"\n";
    fs::permissions(base_ / "swap-bin" / "git", fs::perms::owner_all);
    // The wrapper comes first on PATH, with the system folders after it.
    ScopedEnv path("PATH", (base_ / "swap-bin").string() + ":/usr/bin:/bin");
    grant("g", work_, {Scope::Read});
    json log = query("log");
    ASSERT_EQ(log["ok"], true) << log;
    // theirs also has exactly one commit, so the subject tells the two repositories apart.
    ASSERT_EQ(log["commits"].size(), 1u) << log;
    EXPECT_EQ(log["commits"][0]["subject"], "ours");
    // The path now leads to theirs, yet the log answered with "ours".
    EXPECT_TRUE(fs::is_symlink(work_));  // the swap happened
}

// A stand-in git on PATH that records how it was started. It answers the repository test and
// the configuration listing itself; `body` sees the arguments after git's own options, and
// $HOME/args holds every argument of the last run.
class FakeGitTest : public GitTest {
protected:
    void install(const std::string& body) {
        fs::create_directories(base_ / "fake-bin");
        auto script = base_ / "fake-bin" / "git";
        // The script records every argument, strips git's own leading options, answers the
        // repository test as a top-level work tree, and accepts every config command without
        // output.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > \"$HOME/args\"\n"
                                 "while :; do case \"$1\" in --no-pager|--git-dir=*|--work-tree=*) shift;; "
                                 "-C) shift 2;; *) break;; esac; done\n"
                                 "[ \"$*\" = 'rev-parse --is-inside-work-tree --show-prefix' ] && "
                                 "{ printf 'true\\n\\n'; exit 0; }\n"
                                 "[ \"$1\" = config ] && exit 0\n"
                              << body;
        fs::permissions(script, fs::perms::owner_all);
        // Held in path_, an optional, so a test can end it with reset() and install a new script.
        path_.emplace("PATH", (base_ / "fake-bin").string() + ":/usr/bin:/bin");
    }
    std::optional<ScopedEnv> path_;
};

TEST_F(FakeGitTest, LogCommandLineAndEnvironmentAreExact) {
    // What chooses a repository or carries settings stays ours; the user's transport goes to git.
    ScopedEnv params("GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='x'");
    // Each variable below either chooses a repository or carries settings, so none may reach git.
    ScopedEnv global("GIT_CONFIG_GLOBAL", (base_ / "elsewhere.gitconfig").string());
    ScopedEnv dir("GIT_DIR", (base_ / "elsewhere").string());
    ScopedEnv index("GIT_INDEX_FILE", (base_ / "elsewhere-index").string());
    ScopedEnv exec("GIT_EXEC_PATH", (base_ / "elsewhere-bin").string());
    ScopedEnv trace("GIT_TRACE2_EVENT", (base_ / "trace").string());
    // The user's ssh command, CA file and allowed protocols are transport settings that pass on.
    ScopedEnv ssh("GIT_SSH_COMMAND", "ssh -i my-key");
    ScopedEnv ca("GIT_SSL_CAINFO", "/etc/my-ca.pem");
    ScopedEnv protocols("GIT_ALLOW_PROTOCOL", "ext:https:file");
    // No proxy command is set for the first run.
    ScopedEnv no_proxy("GIT_PROXY_COMMAND", std::nullopt);
    install("env | grep -E '^GIT_(CONFIG_(PARAMETERS|GLOBAL)|DIR|INDEX_FILE|EXEC_PATH|TRACE|SSH|SSL|ALLOW|PROXY|"
            "TERMINAL)' | LC_ALL=C sort >> \"$HOME/args\"; env | grep -c '^GIT_CONFIG_KEY_' >> \"$HOME/args\"\n");
    grant("g", work_, {Scope::Read});
    // Count 7 is passed through to git as --max-count=7.
    query("log", 7);
    std::ifstream in(base_ / "home" / "args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string pretty = git_pretty_arg();
    // 36 characters: "--pretty=format:" is 16, and the six placeholders with five 0x1F separators
    // and the closing 0x1E make 20.
    EXPECT_EQ(pretty.size(), 36u);
    EXPECT_EQ(pretty, std::string("--pretty=format:%H\x1F%P\x1F%an\x1F%aI\x1F%s\x1F%B\x1E"));
    // The bridge names .git and . itself; the excludes drop the session-text refs; ext is removed
    // from the allowed protocols; an unset proxy command arrives empty; prompts are off; the count
    // equals the fixed settings.
    const std::vector<std::string> expected = {
        "--no-pager", "--git-dir=.git", "--work-tree=.", "log",
        "--exclude=vantrel/session-text", "--branches", "--exclude=origin/vantrel/session-text", "--remotes",
        "--tags", "HEAD", "--topo-order", "--max-count=7", pretty,
        "GIT_ALLOW_PROTOCOL=https:file", "GIT_PROXY_COMMAND=", "GIT_SSH_COMMAND=ssh -i my-key",
        "GIT_SSL_CAINFO=/etc/my-ca.pem", "GIT_TERMINAL_PROMPT=0", std::to_string(git_fixed_settings("/").size())};
    EXPECT_EQ(lines, expected);

    // The user's own proxy command stays too.
    ScopedEnv proxy("GIT_PROXY_COMMAND", "my-proxy");
    query("log", 7);
    // A proxy command of the user's own passes unchanged.
    EXPECT_THAT(testing::read_file(base_ / "home" / "args"), ::testing::HasSubstr("\nGIT_PROXY_COMMAND=my-proxy\n"));
}

TEST_F(FakeGitTest, FailuresCarryTrimmedStderrAndTimeouts) {
    install("case \"$1\" in\n"
            "  fail) echo 'to stdout'; printf '  \\n fatal: \\377bad\\t\\n\\n' >&2; exit 128;;\n"
            "  quiet) echo 'only stdout'; exit 1;;\n"
            "  ok) printf ' out \\377\\n';;\n"
            "  hang) exec sleep 30;;\n"
            "esac\n");
    const GitRepository repo = repository(work_);
    // On failure stdout is dropped; stderr is trimmed of surrounding blanks and lines, and the
    // invalid byte is replaced.
    EXPECT_EQ(run_git(repo, {"fail"}), std::unexpected(std::string("fatal: \xEF\xBF\xBD" "bad")));
    // A failure with nothing on stderr gives an empty error.
    EXPECT_EQ(run_git(repo, {"quiet"}), std::unexpected(std::string()));
    // On success stdout is returned untrimmed, with the invalid byte replaced there too.
    EXPECT_EQ(run_git(repo, {"ok"}), std::string(" out \xEF\xBF\xBD\n"));
    auto start = std::chrono::steady_clock::now();
    // The time limit's value appears in the message as written, here 300ms.
    EXPECT_EQ(run_git(repo, {"hang"}, 300ms), std::unexpected(std::string("git timed out after 300ms")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The default limit is 120 seconds.
    EXPECT_EQ(GIT_TIME_LIMIT, 120s);
}

TEST_F(FakeGitTest, StatusCountsAreReadLeniently) {
    struct Case {
        std::string counts;
        int behind, ahead;
    };
    // The first number is behind, the second ahead: "2\t1" gives 2 and 1, "x 5" gives 0 and 5, "7"
    // gives 7 and 0, and "+-1" with a number too large to hold gives 0 for both.
    for (const Case& c : std::vector<Case>{{"2\t1", 2, 1}, {"+3  -4", 3, -4}, {"x 5", 0, 5}, {"7", 7, 0},
                                           {"", 0, 0}, {"+-1 99999999999999999999", 0, 0}}) {
        // The branch comes back as " main " and is trimmed; a listing of blank lines is clean; the
        // failing fetch does not stop the status.
        install("case \"$1\" in\n"
                "  rev-parse) if [ \"$2\" = --abbrev-ref ] && [ \"$3\" = HEAD ]; then echo ' main '; "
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
        // Ends the PATH guard so the next install can set PATH again.
        path_.reset();
    }
}

// Each step of a status that gave no answer, and any failure of the counts or of the listing of
// changes, fails the status; git's refusals of the branch and upstream queries are answers.
TEST_F(FakeGitTest, StatusStepsThatFailAreNeverReadAsClean) {
    struct Case {
        std::string name;
        std::string body;  // the stand-in's answers past the repository test
        json reply;
    };
    const std::string upstream =
        "  rev-parse) if [ \"$2\" = --abbrev-ref ] && [ \"$3\" = HEAD ]; then echo main; else echo origin/main; fi;;\n";
    // A refused or timed-out listing, counts refused without a message, or a timed-out branch
    // query fail the status; a timed-out fetch and a refused upstream query do not.
    const std::vector<Case> cases = {
        {"the listing of changes refused",
         "case \"$1\" in\n" + upstream + "  rev-list) echo '0 0';;\n"
         "  status) echo 'fatal: index file corrupt' >&2; exit 128;;\nesac\n",
         json{{"ok", false}, {"error", "status failed: fatal: index file corrupt"}}},
        {"the listing of changes cut at the time limit",
         "case \"$1\" in\n" + upstream + "  rev-list) echo '0 0';;\n  status) exec sleep 30;;\nesac\n",
         json{{"ok", false}, {"error", "status failed: git timed out after 300ms"}}},
        {"the counts refused, with nothing to say",
         "case \"$1\" in\n" + upstream + "  rev-list) exit 128;;\nesac\n",
         json{{"ok", false}, {"error", "status failed"}}},
        {"the branch query cut at the time limit",
         "case \"$1\" in\n  rev-parse) exec sleep 30;;\nesac\n",
         json{{"ok", false}, {"error", "status failed: git timed out after 300ms"}}},
        {"the fetch cut at the time limit, the rest answered",
         "case \"$1\" in\n  fetch) exec sleep 30;;\n  rev-parse) echo 'fatal: no upstream' >&2; exit 128;;\n"
         "  status) echo ' M a.txt';;\nesac\n",
         json{{"ok", true}, {"branch", ""}, {"dirty", true}}},
    };
    for (const Case& c : cases) {
        install(c.body);
        // Each case runs with a 300ms limit.
        EXPECT_EQ(request_within(work_, "status", 300ms), c.reply) << c.name;
        path_.reset();
    }

    // A repository test cut at the time limit says nothing of the folder either.
    fs::create_directories(base_ / "fake-bin");
    // A git that never answers, not even the repository test.
    std::ofstream(base_ / "fake-bin" / "git") << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(base_ / "fake-bin" / "git", fs::perms::owner_all);
    path_.emplace("PATH", (base_ / "fake-bin").string() + ":/usr/bin:/bin");
    // The time-out itself is the error, not NOT_A_REPOSITORY: a test that gave no answer says
    // nothing about the folder.
    EXPECT_EQ(request_within(work_, "log", 300ms), (json{{"ok", false}, {"error", "git timed out after 300ms"}}));
}

TEST(ParseCommit, MalformedRecordsStillGiveCommits) {
    // Leading line feeds and spaces are dropped before the sha; a sha shorter than eight
    // characters is its own short form.
    CommitRecord only_sha = parse_commit("\n\n  abc");
    EXPECT_EQ(only_sha.sha, "abc");
    EXPECT_EQ(only_sha.short_sha, "abc");
    EXPECT_TRUE(only_sha.parents.empty());
    EXPECT_EQ(only_sha.message, "");

    // Parents split on any whitespace; author, date and subject keep their spaces; the message
    // loses trailing blanks and lines; a seventh field is ignored.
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
    // dump() writes keys in alphabetical order, as nlohmann's default object keeps them sorted.
    EXPECT_EQ(commit_json(full).dump(),
              R"({"author":" Ann ","date":" d ","message":" m","parents":["p1","p2"],"refs":[],)"
              R"("sha":"0123456789abcdef","short":"01234567","subject":" s "})");
}

}  // namespace
}  // namespace vantrel
