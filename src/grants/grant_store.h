// Folder grants held in memory for the life of the bridge: the map from grant id to Grant under
// one lock. Grants are never persisted, pruned or refreshed.
#pragma once

#include <chrono>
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

struct GrantStore {
    std::mutex mutex;  // held through each whole check, file-system calls included
    std::unordered_map<std::string, Grant> grants;
};

}  // namespace vantrel
