// The reply of GET /api/local/mcp-status: which AI-tools key this computer holds (key_inventory.h)
// and what the hosted service last said of it. With `probe` the key is checked anew with the
// hosted service (GET {API base}/api/mcp/whoami with the key as bearer token, within a time
// limit) and the verdict recorded: "accepted" (with the key's scope and whether it allows GitHub
// access), "rejected" (the service refused the key) or "unreachable". The key itself never
// appears in a reply or a log line, and it is sent only over https, or over plain http to this
// computer, as the HTTP client itself reads the address. Verdicts are kept in memory for the backend's life, per key.
//
// Thread-safety: KeyVerdicts may be shared by every request thread; the functions are stateless.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/key_inventory.h"
#include "platform/http_client.h"

namespace vantrel {

inline constexpr std::string_view KEY_CHECK_PATH = "/api/mcp/whoami";
inline constexpr std::chrono::seconds KEY_CHECK_LIMIT{10};

struct KeyVerdict {
    std::string verdict;  // "accepted", "rejected" or "unreachable"
    std::string detail;
    std::optional<std::string> scope;
    std::optional<bool> github_allowed;
    std::string checked_at;  // UTC, RFC 3339
};

class KeyVerdicts {
public:
    void record(const std::string& key, KeyVerdict verdict);
    std::optional<KeyVerdict> find(const std::string& key) const;

private:
    static constexpr std::size_t KEPT = 16;  // keys are few; older ones are forgotten
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::uint64_t, KeyVerdict>> by_key_;
    std::uint64_t next_ = 0;
};

// The address of the key check on `api_base`, read once by the HTTP client's own parser, when
// the key may go there: https to any host, or http to this computer (127.0.0.1, ::1, localhost).
// Absent otherwise. The check is made on the parsed URL, and the request is sent to that same
// URL: a text that another reading takes for this computer ("http://a:1#@127.0.0.1") cannot
// send the key to a.
std::optional<ParsedUrl> key_check_url(std::string_view api_base);

// Asks the hosted service about the key.
KeyVerdict check_key_with_hosted(std::string_view api_base, const std::string& key,
                                 std::chrono::milliseconds limit = KEY_CHECK_LIMIT);

// {"ok", "has_token", "source", "key_file", "scope", "github_allowed", "last", "token_files",
// "environment", "problems", "key_folder"}; the members that describe the key in use are left
// out when there is none, those of the verdict when it was never checked. "environment" says
// whether the variable is set and in use, and "where" such a value comes from on this system, in
// the window's words (platform/env.h).
nlohmann::json mcp_status_reply(const KeyInventory& inventory, const std::optional<KeyVerdict>& last);

}  // namespace vantrel
