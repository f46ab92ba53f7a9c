// Folder grants: making them, and the check that every file, git and launch operation runs
// before it touches a path. check_grant holds the store's lock through the whole check, its
// file-system calls included; callers hold no other lock of ours while calling it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/http_types.h"
#include "grants/grant_store.h"
#include "json/records.h"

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

std::vector<Scope> parse_scopes(const std::vector<std::string>& words);

void insert_grant(GrantStore& store, const std::string& id, Grant grant);

// The resolved canonical absolute path inside the grant's root, or why not.
std::expected<std::filesystem::path, GrantError> check_grant(GrantStore& store, std::string_view grant_id,
                                                             std::string_view relative_path, Scope scope,
                                                             const Claims& caller);

// 401 "denied: Expired", or 403 "denied: {debug form}".
Reply grant_refusal(const GrantError& error);

}  // namespace vantrel
