#include "git/git_ops.h"

#include <algorithm>
#include <charconv>

#include "git/git_files.h"
#include "git/git_search.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "text/path_text.h"
#include "text/text_forms.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace vantrel {

namespace {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// A signed 64-bit decimal with an optional leading sign; 0 when missing or unreadable.
std::int64_t count_token(const std::vector<std::string_view>& tokens, size_t index) {
    if (index >= tokens.size()) return 0;
    std::string_view t = tokens[index];
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t[0] == '-') return 0;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return value;
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
    return std::to_string(limit.count()) + "ms";
}

GitFailure failure(std::string error) { return GitFailure{std::move(error)}; }

// Hooks are looked for beneath our own program file: nothing can exist beneath a file.
std::filesystem::path no_hooks_path() {
    return current_executable_path().value_or(std::filesystem::path("/dev/null")) / "no-hooks";
}

// Why a git run gave no output: git answered with a failure of its own (its stderr says what),
// or it gave no answer at all, for it could not start or ran past its time limit. Only an answer
// says anything of the repository: a run cut short is never read as "nothing there".
struct GitRunFailure {
    enum class Kind { Refused, NotStarted, TimedOut };
    Kind kind;
    std::string text;

    bool answered() const { return kind == Kind::Refused; }
};

// One git run. Success: stdout as git wrote it. Failure: the start failure, the time limit, or
// git's stderr as UTF-8, trimmed.
std::expected<std::string, GitRunFailure> run_git_raw(const ProcessSpec& command,
                                                      std::chrono::milliseconds time_limit) {
    using Kind = GitRunFailure::Kind;
    auto ran = run_process(command, time_limit);
    if (!ran) return std::unexpected(GitRunFailure{Kind::NotStarted, "could not run git: " + ran.error()});
    if (ran->timed_out)
        return std::unexpected(GitRunFailure{Kind::TimedOut, "git timed out after " + limit_text(time_limit)});
    if (ran->exit_code != 0)
        return std::unexpected(GitRunFailure{Kind::Refused, std::string(trim_white(utf8_lossy(ran->err)))});
    return std::move(ran->out);
}

std::expected<std::string, GitRunFailure> run_git_step(const GitRepository& repository,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds time_limit) {
    auto out = run_git_raw(
        git_command(repository.top, GitRepositoryLookup::named(), repository.settings, args), time_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    return utf8_lossy(*out);
}

// A run of the repository test that failed: git's own refusal, or a git that does not start,
// means no repository here; a run cut at the time limit says nothing either way.
std::string repository_test_failure(const GitRunFailure& failure) {
    if (failure.kind == GitRunFailure::Kind::TimedOut) return failure.text;
    return std::string(NOT_A_REPOSITORY);
}

GitFailure status_failure(const GitRunFailure& failure) {
    return GitFailure{failure.text.empty() ? std::string("status failed") : "status failed: " + failure.text};
}

// How far above the granted folder the top of the work tree that holds it lies, from what the
// repository test printed: "true", then the folder's path below the top ("sub/deeper/", or
// nothing at the top itself); "." or "..", "../.." and so on. Absent for any other answer ("false"
// inside the .git folder) or a path that does not end the folder's own.
std::optional<std::filesystem::path> work_tree_up(const std::filesystem::path& folder, std::string_view answer) {
    constexpr std::string_view inside = "true\n";
    if (!answer.starts_with(inside) || !answer.ends_with('\n')) return std::nullopt;
    std::string_view prefix = answer.substr(inside.size(), answer.size() - inside.size() - 1);
    std::filesystem::path path = folder, up = ".";
    // One name per level: the prefix is the folder's own path below the top, so it ends the
    // folder's path; a name may hold a line feed but never a slash.
    while (!prefix.empty()) {
        if (!prefix.ends_with('/')) return std::nullopt;
        prefix.remove_suffix(1);
        const size_t cut = prefix.rfind('/');
        const std::string_view name = cut == std::string_view::npos ? prefix : prefix.substr(cut + 1);
        if (name.empty() || path_bytes(path.filename()) != name || !path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
        up = up == "." ? std::filesystem::path("..") : up / "..";
        prefix.remove_suffix(name.size());
    }
    return up;
}

GitOutcome log_op(const GitRepository& repo, std::optional<std::uint32_t> max_count,
                  std::chrono::milliseconds time_limit) {
    std::uint32_t n = max_count ? std::min(*max_count, GIT_LOG_MAX) : GIT_LOG_DEFAULT;
    auto out = run_git(repo, git_log_args(git_count_arg(n), git_pretty_arg()), time_limit);
    if (!out) return failure(std::move(out.error()));
    GitLog log;
    for (std::string_view record : split_at(*out, '\x1E')) {
        if (trim_white(record).empty()) continue;
        log.commits.push_back(parse_commit(record));
    }
    return log;
}

GitOutcome sync_op(const GitRepository& repo, std::chrono::milliseconds time_limit) {
    if (auto fetched = run_git(repo, {"fetch", "--quiet"}, time_limit); !fetched)
        return failure("fetch failed: " + fetched.error());
    if (auto merged = run_git(repo, {"merge", "--ff-only", "@{u}"}, time_limit); !merged)
        return GitFailure{std::move(merged.error()), std::string(SYNC_HINT)};
    // The fast-forward is done either way; an empty head says only that git could not tell.
    auto head = run_git(repo, {"rev-parse", "--short", "HEAD"}, time_limit);
    return GitSynced{head ? std::string(trim_white(*head)) : std::string()};
}

// git's refusals of the branch and upstream queries are ordinary answers (a repository without
// a commit, a branch without an upstream) and leave the defaults; a query that gave no answer,
// and any failure of the counts or of the listing of changes, fails the status: "clean" or "in
// step" would be a claim that git never made.
GitOutcome status_op(const GitRepository& repo, std::chrono::milliseconds time_limit) {
    // Brings the remote-tracking branches up to date; the counts below are right either way, as
    // of the last fetch that succeeded (an unreachable remote is an everyday case).
    (void)run_git_step(repo, {"fetch", "--quiet"}, time_limit);

    GitStatus status;
    auto branch = run_git_step(repo, {"rev-parse", "--abbrev-ref", "HEAD"}, time_limit);
    if (branch) status.branch = trim_white(*branch);
    else if (!branch.error().answered()) return status_failure(branch.error());

    auto upstream = run_git_step(repo, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}, time_limit);
    if (!upstream && !upstream.error().answered()) return status_failure(upstream.error());
    std::string upstream_name = upstream ? std::string(trim_white(*upstream)) : std::string();
    if (!upstream_name.empty()) {
        status.upstream = upstream_name;
        auto counts = run_git_step(repo, {"rev-list", "--left-right", "--count", "@{u}...HEAD"}, time_limit);
        if (!counts) return status_failure(counts.error());
        auto tokens = split_white(*counts);
        status.behind = count_token(tokens, 0);
        status.ahead = count_token(tokens, 1);
    }

    // A submodule's own status would run with the submodule's configuration, whose programs are
    // not taken back; a submodule counts when its commit differs from the recorded one.
    auto porcelain = run_git_step(repo, {"status", "--porcelain", "--ignore-submodules=dirty"}, time_limit);
    if (!porcelain) return status_failure(porcelain.error());
    status.dirty = !trim_white(*porcelain).empty();
    return status;
}

}  // namespace

std::expected<GitRepository, std::string> find_repository(const OpenFolder& folder,
                                                          const std::filesystem::path& folder_path,
                                                          std::chrono::milliseconds time_limit) {
    const auto no_hooks = no_hooks_path();
    auto fixed = git_fixed_settings(no_hooks);
    // The repository that git's search will find, found here first: git reads its configuration,
    // includes and all, while it searches, so every file of it is checked before any git run.
    auto work_tree = find_git_work_tree(folder, folder_path);
    if (!work_tree) return std::unexpected(std::move(work_tree.error()));
    if (!*work_tree) return std::unexpected(std::string(NOT_A_REPOSITORY));
    auto config_files = check_repository_files((*work_tree)->top, (*work_tree)->top_path);
    if (!config_files) return std::unexpected(std::move(config_files.error()));
    // git reads "~/" as HOME's value and a slash: an empty one would name the root.
    const auto home_text = env_os_text("HOME");
    const auto home = home_text && !home_text->empty() ? std::optional(std::filesystem::path(*home_text)) : std::nullopt;
    auto read_one_file = [&](const std::filesystem::path& file)
        -> std::expected<std::vector<GitConfigEntry>, std::string> {
        // No repository at all: git reads the file named and the user's own configuration only.
        auto listing = run_git_raw(git_command((*work_tree)->top, GitRepositoryLookup::none(no_hooks), fixed,
                                               {"config", "--file", path_bytes(file), "--no-includes", "--list",
                                                "--show-scope", "--show-origin", "-z"}),
                                   time_limit);
        if (!listing) return std::unexpected(repository_test_failure(listing.error()));
        return parse_config_listing(*listing);
    };
    if (auto checked = check_included_files(*config_files, home, read_one_file); !checked)
        return std::unexpected(std::move(checked.error()));

    // Now git's own search (its rules on bare repositories and owners apply), which must end at
    // the same top; it is told not to look above it.
    auto& files = system_file_system();
    const auto top_path = (*work_tree)->top_path;
    auto real_top = files.canonical(top_path);
    const auto ceiling =
        real_top && real_top->has_relative_path() ? real_top->parent_path() : std::filesystem::path();
    // Inside a work tree ("true"), and where the folder lies in it.
    auto found = run_git_raw(git_command(folder, GitRepositoryLookup::search(ceiling), fixed,
                                         {"rev-parse", "--is-inside-work-tree", "--show-prefix"}),
                             time_limit);
    if (!found) return std::unexpected(repository_test_failure(found.error()));
    auto up = work_tree_up(folder_path, *found);
    if (!up || *up != (*work_tree)->up) return std::unexpected(std::string(NOT_A_REPOSITORY));
    // The folder checked is still the one at the path where git found the top: what was checked
    // is what git then runs in.
    auto top_folder = std::move((*work_tree)->top);
    auto held = files.status(FilePlace(top_folder, ""));
    auto named = files.status(top_path);
    if (!held || !named || held->identity != named->identity) return std::unexpected(std::string(NOT_A_REPOSITORY));

    GitRepository repository{std::move(top_folder), top_path, std::move(fixed)};
    // Raw bytes: the trusted values are given back to git exactly as they stand.
    auto listing = run_git_raw(git_command(repository.top, GitRepositoryLookup::named(), repository.settings,
                                           {"config", "--list", "--show-scope", "--show-origin", "-z"}),
                               time_limit);
    if (!listing) return std::unexpected(repository_test_failure(listing.error()));
    const auto entries = parse_config_listing(*listing);
    // The files that git says it read the entries from, checked again: a second guard, against a
    // file that the search above did not foresee.
    if (auto checked = check_config_files(entries, repository.top_path, home); !checked)
        return std::unexpected(std::move(checked.error()));
    auto guard = git_guard_settings(entries);
    if (!guard) return std::unexpected(std::move(guard.error()));
    for (auto& setting : *guard) repository.settings.push_back(std::move(setting));
    return repository;
}

std::expected<std::string, std::string> run_git(const GitRepository& repository, const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit) {
    auto out = run_git_step(repository, args, time_limit);
    if (!out) return std::unexpected(std::move(out.error().text));
    return std::move(*out);
}

std::string git_count_arg(std::uint32_t count) { return "--max-count=" + std::to_string(count); }

std::string git_pretty_arg() { return "--pretty=format:%H\x1F%P\x1F%an\x1F%aI\x1F%s\x1F%B\x1E"; }

std::vector<std::string> git_log_args(std::string count_arg, std::string pretty_arg) {
    return {"log",     "--exclude=vantrel/session-text", "--branches", "--exclude=origin/vantrel/session-text",
            "--remotes", "--tags", "HEAD", "--topo-order", std::move(count_arg), std::move(pretty_arg)};
}

CommitRecord parse_commit(std::string_view record) {
    auto fields = split_at(trim_white_start(record), '\x1F');
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
    CommitRecord c;
    c.sha = std::string(field(0));
    for (auto parent : split_white(field(1))) c.parents.emplace_back(parent);
    c.author = std::string(field(2));
    c.date = std::string(field(3));
    c.subject = std::string(field(4));
    c.message = std::string(trim_white_end(field(5)));
    c.short_sha = first_chars(c.sha, 8);
    return c;
}

Scope git_scope(const GitReq& request) { return request.op == "sync" ? Scope::Write : Scope::Read; }

GitOutcome run_git_request(const GrantedPath& granted, const GitReq& request, std::chrono::milliseconds time_limit) {
    auto repository = find_repository(granted.root, granted.path, time_limit);
    if (!repository) return failure(std::move(repository.error()));

    if (request.op == "log") return log_op(*repository, request.max_count, time_limit);
    if (request.op == "sync") return sync_op(*repository, time_limit);
    if (request.op == "status") return status_op(*repository, time_limit);
    return failure("unknown git op");
}

}  // namespace vantrel
