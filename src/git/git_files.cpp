#include "git/git_files.h"

#include <algorithm>
#include <cerrno>

#include "platform/file_trust.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Why the file fails the rule, or nothing. `sticky_will_do`: others may write in the folder when
// they cannot replace what is in it.
std::optional<std::string_view> trust_fault(const FileTrust& trust, FileKind wanted, bool sticky_will_do) {
    if (trust.kind == FileKind::Link) return "is a link";
    if (trust.kind != wanted) return wanted == FileKind::Folder ? "is not a folder" : "is not a regular file";
    if (trust.writer == OtherWriter::None) return std::nullopt;
    if (trust.writer != OtherWriter::Owner && sticky_will_do && trust.sticky) return std::nullopt;
    return other_writer_text(trust.writer);
}

std::expected<void, std::string> check_place(const FilePlace& place, const fs::path& shown, FileKind wanted,
                                             bool sticky_will_do) {
    auto trust = file_trust(place);
    if (!trust) return std::unexpected(git_files_refusal(shown, "cannot be checked (" + file_error_text(trust.error()) + ")"));
    if (auto fault = trust_fault(*trust, wanted, sticky_will_do)) return std::unexpected(git_files_refusal(shown, *fault));
    return {};
}

// The refusal of a path that trust_path did not trust: what failed and why, and, when that is
// not the file itself but a folder or link on the way, what git reads there and what to change.
std::string distrust_refusal(const PathDistrust& distrust, const fs::path& asked) {
    const std::string reason = path_fault_text(distrust);
    if (distrust.where == asked) return git_files_refusal(asked, reason);
    return git_files_refusal(distrust.where, reason + ", and git reads " + path_text(asked) + " from there") +
           std::string(GIT_FILES_ADVICE);
}

std::expected<TrustedPath, std::string> walk_trusted(const fs::path& path, TrustWanted wanted) {
    auto walked = trust_path(path, wanted);
    if (!walked) return std::unexpected(distrust_refusal(walked.error(), path));
    return std::move(*walked);
}

// A configuration file named by path, missing or not.
std::expected<TrustedPath, std::string> check_named_file(const fs::path& file) {
    return walk_trusted(file, TrustWanted{FileKind::Regular, true, false});
}

// A configuration file inside a repository folder that passed: missing is fine, as nobody else
// could make it there. Its path when it exists.
std::expected<std::optional<fs::path>, std::string> check_config_in(const OpenFolder& folder,
                                                                     const fs::path& folder_path,
                                                                     std::string_view name) {
    auto trust = file_trust(FilePlace(folder, fs::path(name)));
    if (!trust && trust.error() == ENOENT) return std::nullopt;
    if (auto checked = check_place(FilePlace(folder, fs::path(name)), folder_path / name, FileKind::Regular, false);
        !checked)
        return std::unexpected(checked.error());
    return folder_path / name;
}

// HEAD, which git opens to tell a repository folder (a link it only reads as a link): a pipe
// there would hold git until someone fed it.
std::expected<void, std::string> check_head_in(const OpenFolder& folder, const fs::path& folder_path) {
    auto trust = file_trust(FilePlace(folder, "HEAD"));
    if (trust && trust->kind == FileKind::Other) return std::unexpected(git_files_refusal(folder_path / "HEAD", "is not a regular file"));
    return {};
}

// The path that a small file of the repository (.git, commondir) holds, as git reads it.
std::expected<std::string, std::string> path_file_value(const FilePlace& place, const fs::path& shown) {
    auto text = read_regular_file_up_to(place, GIT_PATH_FILE_BYTES);
    if (!text) return std::unexpected(git_files_refusal(shown, "cannot be read (" + file_error_text(text.error()) + ")"));
    return std::string(git_path_file_value(*text));
}

// A repository folder named by path (from a .git or commondir file), held open once the way to it
// and it passed, and its path with the links on the way resolved, as git names it.
struct RepositoryFolder {
    OpenFolder folder;
    fs::path path;
};
std::expected<RepositoryFolder, std::string> open_repository_folder(const fs::path& path) {
    auto walked = walk_trusted(path, TrustWanted{FileKind::Folder, false, false});
    if (!walked) return std::unexpected(walked.error());
    auto opened = system_file_system().open_folder(FilePlace(walked->folder, ""));
    if (!opened) return std::unexpected(git_files_refusal(path, "cannot be opened (" + file_error_text(opened.error()) + ")"));
    return RepositoryFolder{std::move(*opened), std::move(walked->path)};
}

// A path that a file names, joined as git joins it: as text, so that a ".." in it goes up from
// wherever the links before it lead (trust_path walks it so).
fs::path named_from(const fs::path& base, const std::string& named) {
    fs::path path = path_from_utf8(named);
    return path.is_absolute() ? path : base / path;
}

// The file that an include names, as git finds it: "~/" in the user's home, a relative path
// beside the including file (`including`, absent when the entry came from no file). Absent when
// it cannot be told: another user's home ("~name/"), git's own installation ("%(prefix)/").
std::optional<fs::path> include_path(const std::string& value, const std::optional<fs::path>& including,
                                     const std::optional<fs::path>& home) {
    if (value.starts_with("~/")) {
        if (!home) return std::nullopt;
        return *home / path_from_utf8(value.substr(2));
    }
    if (value.starts_with("~") || value.starts_with("%(prefix)/")) return std::nullopt;
    fs::path path = path_from_utf8(value);
    if (path.is_absolute()) return path;
    if (!including) return std::nullopt;
    return including->parent_path() / path;
}

std::optional<fs::path> including_file(const GitConfigEntry& entry, const fs::path& top_path) {
    constexpr std::string_view file_origin = "file:";
    if (!entry.origin.starts_with(file_origin)) return std::nullopt;
    return named_from(top_path, entry.origin.substr(file_origin.size()));
}

std::string unchecked_include(const std::string& value) {
    return std::string(GIT_FILES_REFUSAL) + "its configuration includes " + value + ", which cannot be checked.";
}

bool is_include(std::string_view key) {
    return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

}  // namespace

std::string git_files_refusal(const fs::path& path, std::string_view reason) {
    return std::string(GIT_FILES_REFUSAL) + path_text(path) + " " + std::string(reason) + ".";
}

std::string_view git_path_file_value(std::string_view content) {
    content = content.substr(0, content.find('\0'));
    while (content.ends_with('\n') || content.ends_with('\r')) content.remove_suffix(1);
    return content;
}

std::expected<void, std::string> check_searched_folder(const OpenFolder& folder, const fs::path& path) {
    return check_place(FilePlace(folder, ""), path, FileKind::Folder, false);
}

std::expected<std::vector<fs::path>, std::string> check_repository_files(const OpenFolder& top,
                                                                        const fs::path& top_path) {
    // git names the files it reads by their paths from the root, the top's among them: the way
    // down to the top must be trusted, and lead to the top held open. The top may be sticky, as
    // what git reads inside it is judged on its own.
    auto top_walked = walk_trusted(top_path, TrustWanted{FileKind::Folder, false, true});
    if (!top_walked) return std::unexpected(top_walked.error());
    auto held = file_trust(FilePlace(top, ""));
    if (!held || held->identity != top_walked->identity)
        return std::unexpected(git_files_refusal(top_path, "was replaced while it was checked"));

    const fs::path dot_git_path = top_path / ".git";
    const FilePlace dot_git(top, ".git");
    auto dot_git_trust = file_trust(dot_git);
    if (!dot_git_trust)
        return std::unexpected(
            git_files_refusal(dot_git_path, "cannot be checked (" + file_error_text(dot_git_trust.error()) + ")"));

    // The repository folder (where HEAD and config.worktree lie) and the common one (where config
    // lies).
    std::optional<OpenFolder> own;
    fs::path own_path;
    if (dot_git_trust->kind == FileKind::Regular) {
        // A linked work tree's: "gitdir: <its repository folder>".
        if (auto checked = check_place(dot_git, dot_git_path, FileKind::Regular, false); !checked)
            return std::unexpected(checked.error());
        auto line = path_file_value(dot_git, dot_git_path);
        if (!line) return std::unexpected(line.error());
        constexpr std::string_view tag = "gitdir: ";
        if (!line->starts_with(tag)) return std::unexpected(git_files_refusal(dot_git_path, "names no repository"));
        auto opened = open_repository_folder(named_from(top_path, line->substr(tag.size())));
        if (!opened) return std::unexpected(opened.error());
        own.emplace(std::move(opened->folder));
        own_path = std::move(opened->path);
    } else {
        if (auto checked = check_place(dot_git, dot_git_path, FileKind::Folder, false); !checked)
            return std::unexpected(checked.error());
        auto opened = system_file_system().open_folder(dot_git);
        if (!opened)
            return std::unexpected(
                git_files_refusal(dot_git_path, "cannot be opened (" + file_error_text(opened.error()) + ")"));
        own.emplace(std::move(*opened));
        own_path = dot_git_path;
        // The folder opened must be the one checked.
        if (auto checked = check_place(FilePlace(*own, ""), own_path, FileKind::Folder, false); !checked)
            return std::unexpected(checked.error());
    }
    if (auto checked = check_head_in(*own, own_path); !checked) return std::unexpected(checked.error());

    std::vector<fs::path> config_files;
    auto keep = [&](std::expected<std::optional<fs::path>, std::string> checked) -> std::expected<void, std::string> {
        if (!checked) return std::unexpected(std::move(checked.error()));
        if (*checked) config_files.push_back(std::move(**checked));
        return {};
    };
    if (auto kept = keep(check_config_in(*own, own_path, "config.worktree")); !kept)
        return std::unexpected(kept.error());
    const FilePlace commondir(*own, "commondir");
    auto commondir_trust = file_trust(commondir);
    if (!commondir_trust && commondir_trust.error() == ENOENT) {
        if (auto kept = keep(check_config_in(*own, own_path, "config")); !kept) return std::unexpected(kept.error());
        return config_files;
    }
    if (auto checked = check_place(commondir, own_path / "commondir", FileKind::Regular, false); !checked)
        return std::unexpected(checked.error());
    auto line = path_file_value(commondir, own_path / "commondir");
    if (!line) return std::unexpected(line.error());
    auto common = open_repository_folder(named_from(own_path, *line));
    if (!common) return std::unexpected(common.error());
    if (auto kept = keep(check_config_in(common->folder, common->path, "config")); !kept)
        return std::unexpected(kept.error());
    return config_files;
}

std::expected<void, std::string> check_included_files(const std::vector<fs::path>& files,
                                                      const std::optional<fs::path>& home,
                                                      const GitConfigFileReader& read_file) {
    struct Listed {
        fs::path file;
        int depth;
    };
    std::vector<Listed> to_list;
    for (const auto& file : files) to_list.push_back({file, 0});
    // The files listed, by what they are: the same file reached by two paths is read once.
    std::vector<FileIdentity> listed;
    auto first_time = [&](const FileIdentity& identity) {
        if (std::find(listed.begin(), listed.end(), identity) != listed.end()) return false;
        listed.push_back(identity);
        return true;
    };
    for (const auto& file : files)
        if (auto status = system_file_system().status(file)) first_time(status->identity);
    while (!to_list.empty()) {
        const Listed next = std::move(to_list.back());
        to_list.pop_back();
        auto entries = read_file(next.file);
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (const auto& entry : *entries) {
            if (!is_include(entry.key) || !entry.value) continue;
            auto included = include_path(*entry.value, next.file, home);
            if (!included || next.depth >= GIT_INCLUDE_DEPTH) return std::unexpected(unchecked_include(*entry.value));
            auto checked = check_named_file(*included);
            if (!checked) return std::unexpected(std::move(checked.error()));
            // A missing file is read by nobody: git skips it.
            if (checked->exists && first_time(checked->identity)) to_list.push_back({*included, next.depth + 1});
        }
    }
    return {};
}

std::expected<void, std::string> check_config_files(const std::vector<GitConfigEntry>& entries,
                                                    const fs::path& top_path, const std::optional<fs::path>& home) {
    std::vector<fs::path> checked;
    auto check_once = [&](const fs::path& file) -> std::expected<void, std::string> {
        for (const auto& done : checked)
            if (done == file) return {};
        checked.push_back(file);
        auto trusted_file = check_named_file(file);
        if (!trusted_file) return std::unexpected(std::move(trusted_file.error()));
        return {};
    };
    for (const auto& entry : entries) {
        const auto from = including_file(entry, top_path);
        if (from)
            if (auto ok = check_once(*from); !ok) return ok;
        if (!is_include(entry.key) || !entry.value) continue;
        auto included = include_path(*entry.value, from, home);
        if (!included) {
            // The user's and the system's own files may name a file of git's installation or of
            // another user's home, which they mean to trust.
            if (trusted_config_scope(entry.scope)) continue;
            return std::unexpected(unchecked_include(*entry.value));
        }
        if (auto ok = check_once(*included); !ok) return ok;
    }
    return {};
}

}  // namespace vantrel
