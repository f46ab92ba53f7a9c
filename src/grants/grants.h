// Folder grants: making them, and the check that every file, git and launch operation runs
// before it touches a path. check_grant holds the store's lock through the whole check, its
// file-system calls included; callers hold no other lock of ours while calling it. A refusal is
// a GrantError; the bridge turns it into a reply.
//
// The check resolves a path by name, and names can change before the caller uses them: another
// process may swap a folder of the grant for a link to somewhere else. So the check also opens
// the grant's root and gives the place of the path confined beneath it; file work goes through
// that place and can then reach nothing outside the root, whatever changed meanwhile.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grants/grant_store.h"
#include "json/records.h"
#include "platform/file_system.h"

namespace vantrel {

inline constexpr std::chrono::seconds GRANT_LIFETIME{1800};

struct PathError {
    enum class Kind { Empty, Nul, Absolute, ParentEscape, Escape, Io };
    Kind kind;
    std::string io_text;  // Io only: "root: {}" or "ancestor: {}"
};

struct GrantError {
    enum class Kind { UnknownGrant, AccountMismatch, ScopeNotGranted, DangerousTarget, Path, Expired };
    Kind kind;
    PathError path{};  // Path only

    std::string debug_form() const;  // e.g. UnknownGrant, Path(Escape), Path(Io("root: ..."))
};

// What a passed check gives: the resolved path, and the way to reach it safely.
struct GrantedPath {
    std::filesystem::path path;      // the canonical absolute path, for replies, logs and ledger keys
    OpenFolder root;                 // the grant's root folder, held open since the check
    std::filesystem::path relative;  // the path below the root; empty for the root itself

    // The path as a place confined beneath the root (platform/file_system.h). It refers to this
    // object's root: keep the object alive and in place while the place is used.
    FilePlace place() const { return FilePlace::within(root, relative); }
};

std::vector<Scope> parse_scopes(const std::vector<std::string>& words);

void insert_grant(GrantStore& store, const std::string& id, Grant grant);

// The resolved canonical absolute path inside the grant's root, or why not. For a write the
// repository and program test covers the resolved path as well as the caller's: a grant of a
// ".git" folder, or a link to a file in one, is refused like a path through ".git". A root that
// can be canonicalised but not opened as a folder is refused like one that cannot be
// canonicalised ("root: {}").
std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller);

// The same check against a given monotonic instant (the declared form passes the clock's now)
// and file system.
std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller,
                                                   std::chrono::steady_clock::time_point now,
                                                   FileSystem& files = system_file_system());

// The canonical form of a path that may not exist yet: its nearest existing ancestor
// canonicalised, with the missing names appended. Escape when nothing of it exists.
std::expected<std::filesystem::path, PathError> resolve_via_ancestor(const std::filesystem::path& path,
                                                                     FileSystem& files = system_file_system());

// The Io error of a grant root that cannot be canonicalised: "root: {description}".
PathError root_error(int os_code);

}  // namespace vantrel
