#include "grants/grants.h"


#include <algorithm>
#include <array>
#include <mutex>

#include "platform/clock.h"
#include "platform/os_error.h"
#include "text/ascii.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

const char* path_error_name(PathError::Kind kind) {
    switch (kind) {
        case PathError::Kind::Empty: return "Empty";
        case PathError::Kind::Nul: return "Nul";
        case PathError::Kind::Absolute: return "Absolute";
        case PathError::Kind::ParentEscape: return "ParentEscape";
        case PathError::Kind::Escape: return "Escape";
        case PathError::Kind::Io: return "Io";
    }
    return "?";
}

const char* grant_error_name(GrantError::Kind kind) {
    switch (kind) {
        case GrantError::Kind::UnknownGrant: return "UnknownGrant";
        case GrantError::Kind::AccountMismatch: return "AccountMismatch";
        case GrantError::Kind::ScopeNotGranted: return "ScopeNotGranted";
        case GrantError::Kind::DangerousTarget: return "DangerousTarget";
        case GrantError::Kind::Path: return "Path";
        case GrantError::Kind::Expired: return "Expired";
    }
    return "?";
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a caller's relative path: a backslash separates like a slash, and empty
// components (doubled or trailing separators) are dropped.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && !is_separator(path[j])) ++j;
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A write aimed at a repository or editor folder, or at a program or script file.
bool is_dangerous_target(std::string_view path) {
    // A drive ("C:") or share ("\\\\server\\share") prefix holds no ordinary names; such paths are
    // refused as absolute afterwards.
    if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) path.remove_prefix(2);
    std::size_t prefix_names = (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) ? 2 : 0;
    static constexpr std::array<std::string_view, 5> folders = {".git", ".svn", ".hg", ".idea", ".vscode"};
    static constexpr std::array<std::string_view, 10> extensions = {"sh",  "bat", "cmd", "ps1", "exe",
                                                                    "com", "scr", "vbs", "dll", "msi"};
    auto parts = split_components(path);
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(std::min(prefix_names, parts.size())));
    for (auto part : parts) {
        if (part == "." || part == "..") continue;
        auto lowered = ascii_lower(part);
        if (std::ranges::find(folders, lowered) != folders.end()) return true;
    }
    // The file name is the last component unless that is "." (dropped) or "..".
    std::string_view name;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (*it == ".") continue;
        name = *it;
        break;
    }
    if (name.empty() || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    auto extension = ascii_lower(name.substr(dot + 1));
    return std::ranges::find(extensions, extension) != extensions.end();
}

std::optional<PathError::Kind> path_form_error(std::string_view path) {
    if (path.empty()) return PathError::Kind::Empty;
    if (path.find('\0') != std::string_view::npos) return PathError::Kind::Nul;
    if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) return PathError::Kind::Absolute;
    if (is_separator(path[0])) return PathError::Kind::Absolute;  // a root, a share or a device
    for (auto part : split_components(path)) {
        if (part == "..") return PathError::Kind::ParentEscape;
    }
    return std::nullopt;
}

bool claims_match(const Grant& grant, const Claims& caller) {
    return caller.sub == grant.sub && caller.org_id == grant.org_id && caller.project_id == grant.project_id;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // a trailing separator of the prefix
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

// The part of `path` after `prefix`, which starts_with_components has found it to begin with.
fs::path components_below(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        if (q->empty()) continue;
        ++p;
    }
    fs::path below;
    for (; p != path.end(); ++p) {
        if (!p->empty()) below /= *p;
    }
    return below;
}

GrantError path_refusal(PathError error) { return GrantError{GrantError::Kind::Path, std::move(error)}; }

bool is_expired(const Grant& grant, std::chrono::steady_clock::time_point now) {
    return now - grant.created > GRANT_LIFETIME;
}

// The granted folder, opened by the path the grant found it at without following a link at its
// name, and compared with the folder found there then. Whatever else stands there now, a link
// to elsewhere or another folder, is not what was granted: the path would leave the grant.
std::expected<OpenFolder, PathError> open_granted_root(const GrantRoot& root, FileSystem& files) {
    auto opened = files.open_folder_itself(root.path);
    if (!opened) {
        if (opened.error() == NOT_A_FOLDER) return std::unexpected(PathError{PathError::Kind::Escape, {}});
        return std::unexpected(root_error(opened.error()));
    }
    // The identity of the folder held open, so that what is checked is what is used.
    auto found = files.status(FilePlace::within(*opened, {}));
    if (!found) return std::unexpected(root_error(found.error()));
    if (found->identity != root.identity) return std::unexpected(PathError{PathError::Kind::Escape, {}});
    return std::move(*opened);
}

}  // namespace

std::string GrantError::debug_form() const {
    if (kind != Kind::Path) return grant_error_name(kind);
    std::string out = "Path(";
    out += path_error_name(path.kind);
    if (path.kind == PathError::Kind::Io) {
        out += '(';
        out += debug_quoted(path.io_text);
        out += ')';
    }
    out += ')';
    return out;
}

std::vector<Scope> parse_scopes(const std::vector<std::string>& words) {
    std::vector<Scope> scopes;
    for (const auto& word : words) {
        if (word == "read") scopes.push_back(Scope::Read);
        else if (word == "write") scopes.push_back(Scope::Write);
        else if (word == "git") scopes.push_back(Scope::Git);
    }
    return scopes;
}

std::expected<GrantRoot, int> grant_root(std::string_view root, FileSystem& files) {
    auto path = files.canonical(path_from_utf8(root));
    if (!path) return std::unexpected(path.error());
    auto found = files.status(*path);
    if (!found) return std::unexpected(found.error());
    if (found->kind != FileKind::Folder) return std::unexpected(NOT_A_FOLDER);
    return GrantRoot{std::move(*path), found->identity};
}

void insert_grant(GrantStore& store, const std::string& id, Grant grant) {
    insert_grant(store, id, std::move(grant), monotonic_now());
}

void insert_grant(GrantStore& store, const std::string& id, Grant grant, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(store.mutex);
    if (store.grants.size() >= store.sweep_at) {
        std::erase_if(store.grants, [now](const auto& entry) { return is_expired(entry.second, now); });
        store.sweep_at = std::max(GRANT_SWEEP_MIN, 2 * store.grants.size());
    }
    store.grants.insert_or_assign(id, std::move(grant));
}

PathError root_error(int code) { return PathError{PathError::Kind::Io, "root: " + file_error_text(code)}; }

std::expected<fs::path, PathError> resolve_via_ancestor(const fs::path& root, const fs::path& below,
                                                       FileSystem& files) {
    fs::path existing = below;
    std::vector<fs::path> missing;
    for (;;) {
        const fs::path at = existing.empty() ? root : root / existing;
        // Follows links; any failure counts as absent. But a link that the system refuses to
        // follow (Linux's protected_symlinks: one another user planted in a shared folder) is
        // there: the resolution below refuses it and says why, whatever the system's setting.
        // The path does not lead through it, nor to the link's own name.
        auto found = files.status(at);
        if (found) break;
        if (is_access_denied_error(found.error())) {
            if (auto itself = files.link_status(at); itself && itself->kind == FileKind::Link) break;
        }
        // Nothing of the root is left (it went after it was opened): nothing inside it exists.
        if (existing.empty()) return std::unexpected(PathError{PathError::Kind::Escape, {}});
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    auto canonical = files.canonical_beneath(root, existing);
    if (!canonical) {
        if (canonical.error().code == LINK_OF_ANOTHER_USER)
            return std::unexpected(PathError{PathError::Kind::Io, "ancestor: " + path_text(canonical.error().link) +
                                                                      std::string(LINK_OF_ANOTHER_USER_REFUSAL)});
        return std::unexpected(PathError{PathError::Kind::Io, "ancestor: " + file_error_text(canonical.error().code)});
    }
    fs::path resolved = std::move(*canonical);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved;
}

std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller) {
    return check_grant(store, grant_id, relative_path, scope, caller, monotonic_now());
}

std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller,
                                                   std::chrono::steady_clock::time_point now, FileSystem& files) {
    // One check at a time, file-system calls included: a check sees a settled store and root.
    std::lock_guard lock(store.mutex);
    auto found = store.grants.find(std::string(grant_id));
    if (found == store.grants.end()) return std::unexpected(GrantError{GrantError::Kind::UnknownGrant});
    const Grant& grant = found->second;
    if (is_expired(grant, now)) return std::unexpected(GrantError{GrantError::Kind::Expired});
    if (!claims_match(grant, caller)) return std::unexpected(GrantError{GrantError::Kind::AccountMismatch});
    if (std::ranges::find(grant.scopes, scope) == grant.scopes.end())
        return std::unexpected(GrantError{GrantError::Kind::ScopeNotGranted});
    if (scope == Scope::Write && is_dangerous_target(relative_path))
        return std::unexpected(GrantError{GrantError::Kind::DangerousTarget});
    if (auto form = path_form_error(relative_path)) return std::unexpected(path_refusal(PathError{*form, {}}));

    // The root first, held open from here on: what the names below resolve to is used only
    // beneath it.
    const fs::path& root = grant.root.path;
    auto opened = open_granted_root(grant.root, files);
    if (!opened) return std::unexpected(path_refusal(std::move(opened.error())));

    fs::path below;
    for (auto part : split_components(relative_path)) {
        if (part != ".") below /= path_from_utf8(part);
    }
    auto resolved = resolve_via_ancestor(root, below, files);
    if (!resolved) return std::unexpected(path_refusal(std::move(resolved.error())));
    if (!starts_with_components(*resolved, root))
        return std::unexpected(path_refusal(PathError{PathError::Kind::Escape, {}}));
    // The caller's path may reach a repository folder by a link, or the root may lie in one.
    if (scope == Scope::Write && is_dangerous_target(path_bytes(*resolved)))
        return std::unexpected(GrantError{GrantError::Kind::DangerousTarget});

    fs::path relative = components_below(*resolved, root);
    return GrantedPath{std::move(*resolved), std::move(*opened), std::move(relative)};
}

}  // namespace vantrel
