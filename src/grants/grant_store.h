// Folder grants held in memory for the life of the bridge: the map from grant id to Grant under
// one lock. Grants are never persisted or refreshed; expired ones are dropped now and then by
// insert_grant (grants/grants.h), so the map holds about as many grants as are alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

enum class Scope : std::uint8_t { Read = 0, Write = 1, Git = 2 };

// The granted folder, fixed when the grant is made. Every check reaches it by this path and
// refuses it unless the very folder found there then is still there: a folder renamed away and
// replaced (by a link to somewhere else, or another folder) is not the granted one.
struct GrantRoot {
    std::filesystem::path path;  // the request's root with every link resolved, as the grant found it
    FileIdentity identity;       // of the folder at that path then
};

struct Grant {
    GrantRoot root;
    std::vector<Scope> scopes;
    std::string sub;
    std::optional<std::string> org_id;
    std::string project_id;
    std::chrono::steady_clock::time_point created;
};

// The fewest grants at which insert_grant looks for expired ones to drop.
inline constexpr std::size_t GRANT_SWEEP_MIN = 64;

struct GrantStore {
    std::mutex mutex;  // held through each whole check, file-system calls included
    std::unordered_map<std::string, Grant> grants;
    // The size at which insert_grant next drops the expired grants: twice what was left after
    // the last time, so that each grant costs a sweep only once on average.
    std::size_t sweep_at = GRANT_SWEEP_MIN;
};

}  // namespace vantrel
