#include "git/git_search.h"

#include <algorithm>

#include "git/git_files.h"
#include "text/ascii.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// What git makes of a folder that it looks at for a repository folder.
enum class RepositoryLook { Nothing, Repository, GitFails };

// git judges HEAD by its first bytes only.
constexpr std::size_t HEAD_BYTES_JUDGED = 255;

// git's own blanks.
constexpr bool git_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "ref:", blanks, then a name under refs/; or a commit's name (40 hexadecimal digits for SHA-1,
// 64 for SHA-256, whose first 40 are as good).
bool head_names_a_commit(std::string_view head) {
    head = head.substr(0, head.find('\0'));
    if (head.starts_with("ref:")) {
        std::string_view name = head.substr(4);
        while (!name.empty() && git_blank(name.front())) name.remove_prefix(1);
        if (name.starts_with("refs/")) return true;
    }
    constexpr std::size_t commit_digits = 40;
    return head.size() >= commit_digits &&
           std::all_of(head.begin(), head.begin() + commit_digits, [](char c) { return hex_digit_value(c) >= 0; });
}

std::unexpected<std::string> not_regular(const fs::path& shown) {
    return std::unexpected(git_files_refusal(shown, "is not a regular file"));
}

// Whether the folder at `inside` below `level` (shown as `shown`) is a repository folder to git:
// HEAD first, then, only when HEAD will do, commondir and the objects and refs folders of the
// common repository, as git reads them.
std::expected<RepositoryLook, std::string> look_for_repository(const OpenFolder& level, const fs::path& inside,
                                                               const fs::path& shown) {
    auto& files = system_file_system();
    const FilePlace head(level, inside / "HEAD");
    auto head_status = files.link_status(head);
    if (!head_status || head_status->kind == FileKind::Folder) return RepositoryLook::Nothing;
    if (head_status->kind == FileKind::Other) return not_regular(shown / "HEAD");
    if (head_status->kind == FileKind::Regular) {
        auto file = files.open_regular(head);
        if (!file && file.error() == NOT_A_REGULAR_FILE) return not_regular(shown / "HEAD");
        if (!file) return RepositoryLook::Nothing;
        std::string bytes(HEAD_BYTES_JUDGED, '\0');
        auto read = file->read_at(0, bytes);
        if (!read) return RepositoryLook::Nothing;
        bytes.resize(*read);
        if (!head_names_a_commit(bytes)) return RepositoryLook::Nothing;
    }

    FilePlace common(level, inside);
    const FilePlace commondir(level, inside / "commondir");
    if (auto there = files.status(commondir)) {
        if (there->kind == FileKind::Other) return not_regular(shown / "commondir");
        // git stops with an error on a commondir it cannot read, or that names nothing.
        if (there->kind != FileKind::Regular) return RepositoryLook::GitFails;
        auto text = read_regular_file_up_to(commondir, GIT_PATH_FILE_BYTES);
        if (!text && text.error() == NOT_A_REGULAR_FILE) return not_regular(shown / "commondir");
        if (!text) return RepositoryLook::GitFails;
        const fs::path named = path_from_utf8(git_path_file_value(*text));
        if (named.empty()) return RepositoryLook::GitFails;
        common = named.is_absolute() ? FilePlace(named) : FilePlace(level, inside / named);
    }
    for (const char* needed : {"objects", "refs"}) {
        FilePlace place = common;
        place.path /= needed;
        if (!files.status(place)) return RepositoryLook::Nothing;
    }
    return RepositoryLook::Repository;
}

}  // namespace

std::expected<std::optional<GitWorkTree>, std::string> find_git_work_tree(const OpenFolder& folder,
                                                                           const fs::path& folder_path) {
    auto& files = system_file_system();
    auto start = files.status(FilePlace(folder, ""));
    if (!start) return std::nullopt;

    const OpenFolder* level = &folder;
    std::optional<OpenFolder> climbed;  // the level once above the granted folder
    FileIdentity level_identity = start->identity;
    GitWorkTree found{OpenFolder(-1), folder_path, "."};
    // The first fault of a folder looked into before the top: it counts once a top is found.
    std::optional<std::string> searched_fault;
    for (;;) {
        auto dot_git = files.status(FilePlace(*level, ".git"));
        bool is_top = dot_git && dot_git->kind == FileKind::Regular;
        if (!is_top) {
            auto look = look_for_repository(*level, ".git", found.top_path / ".git");
            if (!look) return std::unexpected(std::move(look.error()));
            if (*look == RepositoryLook::GitFails) return std::nullopt;
            is_top = *look == RepositoryLook::Repository;
        }
        if (is_top) {
            if (searched_fault) return std::unexpected(std::move(*searched_fault));
            auto top = files.open_folder(FilePlace(*level, ""));
            if (!top) return std::nullopt;
            found.top = std::move(*top);
            return found;
        }
        auto look = look_for_repository(*level, "", found.top_path);
        if (!look) return std::unexpected(std::move(look.error()));
        if (*look != RepositoryLook::Nothing) return std::nullopt;
        if (!searched_fault)
            if (auto checked = check_searched_folder(*level, found.top_path); !checked)
                searched_fault = std::move(checked.error());

        auto parent = files.open_folder(FilePlace(*level, ".."));
        if (!parent) return std::nullopt;
        auto parent_status = files.status(FilePlace(*parent, ""));
        // The root is its own parent.
        if (!parent_status || parent_status->identity == level_identity) return std::nullopt;
        if (parent_status->identity.volume != start->identity.volume) return std::nullopt;
        level_identity = parent_status->identity;
        climbed = std::move(*parent);
        level = &*climbed;
        found.top_path = found.top_path.parent_path();
        found.up = found.up == "." ? fs::path("..") : found.up / "..";
    }
}

}  // namespace vantrel
