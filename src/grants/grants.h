// Folder grants: making them, and the check that every file, git and launch operation runs
// before it touches a path. check_grant holds the store's lock through the whole check, its
// file-system calls included; callers hold no other lock of ours while calling it. A refusal is
// a GrantError; the bridge turns it into a reply.
//
// A grant is of the folder that its root named when it was made (links resolved then): the
// check opens the root by that resolved path, without following a link at its name, and refuses
// it as an escape (Path(Escape)) unless it is still that very folder. A folder renamed away and
// replaced by a link to elsewhere, or by another folder, is not the granted one.
//
// Beneath the root, a link on the caller's path is followed only when it belongs to the user or
// to root, in whatever folder it stands: another user who may make a folder in the grant (a
// shared one, a group's, one opened to them by an access list) could otherwise point a link of
// theirs at a file of the user's and have the user's writes land there. Each link on the way is
// judged by its own owner, also one reached through a link of the user's.
//
// The check resolves the caller's path by name, and names can change before the caller uses
// them: another process may swap a folder of the grant for a link to somewhere else. So the
// check gives the place of the path confined beneath the root it opened; file work goes through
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
#include "json/claims.h"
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

// The root of a new grant: `root` as the request gave it, resolved through its links, and the
// identity of the folder found there. NOT_A_FOLDER when that is not a folder, else the system's
// error.
std::expected<GrantRoot, int> grant_root(std::string_view root, FileSystem& files = system_file_system());

// Puts the grant in the store under its id, replacing one stored under it. When the store has
// grown to its sweep size, the grants expired at `now` are dropped first: a check of one of those
// is then refused as UnknownGrant, where one not yet dropped is refused as Expired.
void insert_grant(GrantStore& store, const std::string& id, Grant grant);
void insert_grant(GrantStore& store, const std::string& id, Grant grant, std::chrono::steady_clock::time_point now);

// The resolved canonical absolute path inside the grant's root, or why not. For a write the
// repository and program test covers the resolved path as well as the caller's: a grant of a
// ".git" folder, or a link to a file in one, is refused like a path through ".git". A root that
// is no longer the granted folder is Path(Escape); one that cannot be opened at all (deleted,
// say) is Path(Io("root: {}")).
std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller);

// The same check against a given monotonic instant (the declared form passes the clock's now)
// and file system.
std::expected<GrantedPath, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                   std::string_view relative_path, Scope scope, const Claims& caller,
                                                   std::chrono::steady_clock::time_point now,
                                                   FileSystem& files = system_file_system());

// What follows the path of a link of another user in the refusal of a path through it.
inline constexpr std::string_view LINK_OF_ANOTHER_USER_REFUSAL =
    " is a link of another user, which is not followed beneath a granted folder: put a link of your own "
    "or the file itself in its place, or grant the folder it leads to";

// The canonical form of `below`, a relative path beneath the grant's root (canonical), that may
// not exist yet: its nearest existing ancestor canonicalised, with the missing names appended.
// Beneath the root a link is followed only when it is the user's own or root's
// (FileSystem::canonical_beneath); another user's is refused as Io, naming the link and what to
// change. Escape when nothing of it exists.
std::expected<std::filesystem::path, PathError> resolve_via_ancestor(const std::filesystem::path& root,
                                                                     const std::filesystem::path& below,
                                                                     FileSystem& files = system_file_system());

// The Io error of a grant root that cannot be reached: "root: {description}", for an error code
// of the file system.
PathError root_error(int code);

}  // namespace vantrel
