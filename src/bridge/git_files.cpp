#include "bridge/git_files.h"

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
    switch (trust.writer) {
        case OtherWriter::None:
            return std::nullopt;
        case OtherWriter::Owner:
            return "belongs to another user";
        case OtherWriter::Group:
            if (sticky_will_do && trust.sticky) return std::nullopt;
            return "is writable by other members of its group";
        case OtherWriter::Everyone:
            if (sticky_will_do && trust.sticky) return std::nullopt;
            return "is writable by every user";
    }
    return std::nullopt;
}

std::expected<void, std::string> check_place(const FilePlace& place, const fs::path& shown, FileKind wanted,
                                             bool sticky_will_do) {
    auto trust = file_trust(place);
    if (!trust) return std::unexpected(git_files_refusal(shown, "cannot be checked (" + file_error_text(trust.error()) + ")"));
    if (auto fault = trust_fault(*trust, wanted, sticky_will_do)) return std::unexpected(git_files_refusal(shown, *fault));
    return {};
}

// The folder that holds `file`, links resolved; `file_there` says whether the file exists (then a
// sticky folder will do).
std::expected<void, std::string> check_holder(const fs::path& file, bool file_there) {
    fs::path folder = file.parent_path();
    // A missing file may appear in the nearest folder that exists.
    while (!file_there && !folder.empty() && !file_trust(folder) && folder.has_relative_path())
        folder = folder.parent_path();
    auto real = system_file_system().canonical(folder.empty() ? fs::path(".") : folder);
    if (!real) return std::unexpected(git_files_refusal(folder, "cannot be checked (" + file_error_text(real.error()) + ")"));
    auto trust = file_trust(*real);
    if (!trust) return std::unexpected(git_files_refusal(*real, "cannot be checked (" + file_error_text(trust.error()) + ")"));
    if (auto fault = trust_fault(*trust, FileKind::Folder, file_there))
        return std::unexpected(git_files_refusal(*real, std::string(*fault) + ", and git reads " + path_text(file) + " from there"));
    return {};
}

// A configuration file named by path: a link is followed to the file it names, and both its name's
// folder and the file's own must pass.
std::expected<void, std::string> check_named_file(const fs::path& file) {
    auto trust = file_trust(file);
    if (!trust && trust.error() == ENOENT) return check_holder(file, false);
    if (auto held = check_holder(file, true); !held) return held;
    if (trust && trust->kind == FileKind::Link) {
        // Its owner may put another link in its place, even in a sticky folder.
        if (trust->writer == OtherWriter::Owner) return std::unexpected(git_files_refusal(file, "belongs to another user"));
        auto real = system_file_system().canonical(file);
        if (!real) return check_holder(file, false);
        if (auto held = check_holder(*real, true); !held) return held;
        return check_place(*real, *real, FileKind::Regular, false);
    }
    return check_place(file, file, FileKind::Regular, false);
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

// A repository folder named by path (from a .git or commondir file): it and the folder holding it
// must pass; then it is held open for what lies inside it.
std::expected<OpenFolder, std::string> open_repository_folder(const fs::path& path) {
    if (auto held = check_holder(path, true); !held) return std::unexpected(held.error());
    if (auto checked = check_place(path, path, FileKind::Folder, false); !checked) return std::unexpected(checked.error());
    auto opened = system_file_system().open_folder_itself(path);
    if (!opened) return std::unexpected(git_files_refusal(path, "cannot be opened (" + file_error_text(opened.error()) + ")"));
    return std::move(*opened);
}

fs::path named_from(const fs::path& base, const std::string& named) {
    fs::path path = path_from_utf8(named);
    return (path.is_absolute() ? path : base / path).lexically_normal();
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
    if (path.is_absolute()) return path.lexically_normal();
    if (!including) return std::nullopt;
    return (including->parent_path() / path).lexically_normal();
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
    if (auto checked = check_place(FilePlace(top, ""), top_path, FileKind::Folder, true); !checked)
        return std::unexpected(checked.error());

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
        own_path = named_from(top_path, line->substr(tag.size()));
        auto opened = open_repository_folder(own_path);
        if (!opened) return std::unexpected(opened.error());
        own.emplace(std::move(*opened));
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
    const fs::path common_path = named_from(own_path, *line);
    auto common = open_repository_folder(common_path);
    if (!common) return std::unexpected(common.error());
    if (auto kept = keep(check_config_in(*common, common_path, "config")); !kept) return std::unexpected(kept.error());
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
    std::vector<fs::path> listed;
    while (!to_list.empty()) {
        const Listed next = std::move(to_list.back());
        to_list.pop_back();
        if (std::find(listed.begin(), listed.end(), next.file) != listed.end()) continue;
        listed.push_back(next.file);
        auto entries = read_file(next.file);
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (const auto& entry : *entries) {
            if (!is_include(entry.key) || !entry.value) continue;
            auto included = include_path(*entry.value, next.file, home);
            if (!included || next.depth >= GIT_INCLUDE_DEPTH) return std::unexpected(unchecked_include(*entry.value));
            if (auto checked = check_named_file(*included); !checked) return checked;
            // A missing file is read by nobody: git skips it.
            if (system_file_system().status(*included)) to_list.push_back({*included, next.depth + 1});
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
        return check_named_file(file);
    };
    for (const auto& entry : entries) {
        if (trusted_config_scope(entry.scope)) continue;
        const auto from = including_file(entry, top_path);
        if (from)
            if (auto ok = check_once(*from); !ok) return ok;
        if (!is_include(entry.key) || !entry.value) continue;
        auto included = include_path(*entry.value, from, home);
        if (!included) return std::unexpected(unchecked_include(*entry.value));
        if (auto ok = check_once(*included); !ok) return ok;
    }
    return {};
}

}  // namespace vantrel
