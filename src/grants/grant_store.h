// Folder grants held in memory for the life of the bridge: the map from grant id to Grant under
// one lock. Grants are never persisted, pruned or refreshed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel {

enum class Scope : std::uint8_t { Read = 0, Write = 1, Git = 2 };

struct Grant {
    std::string root;  // as the request gave it; canonicalised anew at every check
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
