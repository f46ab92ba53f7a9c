// Git queries on a granted folder (POST /v1/git): the bridge never reads a repository itself,
// it runs the git program and parses what git prints. The repository is the one that holds the
// granted folder (the top of its work tree or any folder below it), git runs in folders held open
// since the grant check, on files that only the user could change (git/git_files.h), and under
// the settings of git/git_guard.h. Nothing is kept
// between requests and no lock is held while git runs; every function here is safe on any thread
// and blocks its caller for as long as git runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/git_guard.h"
#include "grants/grant_store.h"
#include "grants/grants.h"
#include "json/records.h"

namespace vantrel {

// One git command may run this long; then it is killed and answered as a failure, so that a
// git waiting for credentials cannot hold a request for ever.
inline constexpr std::chrono::seconds GIT_TIME_LIMIT{120};

// The most commits one log answers, and the count when the request names none.
inline constexpr std::uint32_t GIT_LOG_MAX = 500;
inline constexpr std::uint32_t GIT_LOG_DEFAULT = 140;

inline constexpr std::string_view NOT_A_REPOSITORY = "This folder is not a git repository.";
inline constexpr std::string_view SYNC_HINT =
    "Local has diverged or has uncommitted changes \u2014 the bridge only fast-forwards. "
    "Resolve it manually (commit/stash, then pull).";

struct CommitRecord {
    std::string sha;
    std::vector<std::string> parents;
    std::string author;
    std::string date;
    std::string subject;
    std::string message;
    std::string short_sha;  // "short": the first 8 characters of sha
};

// The outcome of one request: a failure (with the hint of a refused fast-forward) or what the
// operation found. The route gives it as JSON; domain code builds no reply.
struct GitFailure {
    std::string error;
    std::optional<std::string> hint = std::nullopt;
};
struct GitLog {
    std::vector<CommitRecord> commits;
};
struct GitSynced {
    std::string head;  // the short name of the commit reached; empty when git could not tell
};
struct GitStatus {
    std::string branch;
    std::optional<std::string> upstream;
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    bool dirty = false;
};
using GitOutcome = std::variant<GitFailure, GitLog, GitSynced, GitStatus>;

// A repository that passed the repository test: the top of its work tree, held open (every git
// run starts there and names the repository from there), its path, and the settings that every
// git run on it gets.
struct GitRepository {
    OpenFolder top;
    std::filesystem::path top_path;
    std::vector<GitSetting> settings;
};

// The repository test. The work tree that git's search would find from the folder held open
// (found at `folder_path`) is found first (git/git_search.h), and its files, its configuration
// files and every file they include must pass the rule of git/git_files.h before git reads
// any of them; then git, searching from the folder by its own rules (no bare repository, none
// that another user owns) but not above that top, must end at it, and the top held open must
// still be the folder at the path git found; then the repository's configuration is read to learn
// which of its settings to take back, and the files that it was read from are checked too.
// Failure: NOT_A_REPOSITORY when no work tree holds the folder (inside a .git folder, say), a git
// run fails, git ends elsewhere or the top moved meanwhile; "git timed out after {limit}" when a
// git run was cut at the time limit (which says nothing of the folder); else the refusal of
// find_git_work_tree, check_repository_files, check_included_files, check_config_files or
// git_guard_settings.
std::expected<GitRepository, std::string> find_repository(const OpenFolder& folder,
                                                          const std::filesystem::path& folder_path,
                                                          std::chrono::milliseconds time_limit = GIT_TIME_LIMIT);

// Runs git on the repository (git_command, Named) with stdin empty and the time limit.
// Success: stdout as UTF-8 (ill-formed bytes as U+FFFD), untrimmed. Failure: "could not run
// git: {os error}" when git cannot start, "git timed out after {limit}" when it ran too long,
// else its stderr as UTF-8, trimmed (stdout dropped).
std::expected<std::string, std::string> run_git(const GitRepository& repository, const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit = GIT_TIME_LIMIT);

// "--max-count=N".
std::string git_count_arg(std::uint32_t count);
// The 36-byte "--pretty=format:" argument: %H %P %an %aI %s each followed by 0x1F, %B by 0x1E.
std::string git_pretty_arg();
// The ten log arguments, the two given texts last.
std::vector<std::string> git_log_args(std::string count_arg, std::string pretty_arg);

// One record of the log output; never fails, a malformed record still gives a commit.
CommitRecord parse_commit(std::string_view record);

// The scope a request's operation needs on its grant: write for "sync", read for any other op.
Scope git_scope(const GitReq& request);

// The repository test in the granted folder (held open since the grant check), then the
// operation, each git run within `time_limit`. A status fails ("status failed: " and the reason)
// when a step gave no answer, or when the counts or the listing of changes failed at all: a
// failed listing is never answered as a clean work tree.
GitOutcome run_git_request(const GrantedPath& granted, const GitReq& request,
                           std::chrono::milliseconds time_limit = GIT_TIME_LIMIT);

}  // namespace vantrel
