// The pieces of the agent launch that decide where a launch is forwarded and what is handed to the
// sidecar: the allow-list of API bases (beside the hosted API's default base, which
// program/hosted_service.h gives), the dispatch URL, the launch document's argument vector and
// the supervision payload. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace vantrel {

// The lowercased host of the text after "http://" or "https://"; may be empty.
std::string host_of(std::string_view rest);

// A launch forwarded to a base that passed the allow-list: the base's text (trailing '/'
// removed) for log lines, and the dispatch's launch URL on it as the HTTP client reads it. The
// allow-list looked at that URL's host, the one the client connects to, and the request must go
// to that same URL.
struct AllowedLaunch {
    std::string base;
    ParsedUrl url;
};

// The launch of the dispatch on `api_base` when the base passes the allow-list, else absent.
std::optional<AllowedLaunch> allowed_launch(std::string_view api_base, std::string_view default_base,
                                            std::uint64_t project_id, std::string_view dispatch_id);

std::string dispatch_url(std::string_view base, std::uint64_t project_id, std::string_view dispatch_id);

// The text elements of a JSON array, in order (empty texts kept, other elements skipped).
std::vector<std::string> collect_argv(const nlohmann::json& array);

struct SupervisePayload {
    nlohmann::json dispatch_id;  // any JSON value; null when the block has none
    std::string marker;
    std::uint64_t project_id = 0;
    std::string run_id;

    // Compact, keys in ascending byte order.
    std::string to_json() const;
};

// The hand-off payload, or the reason why there is none.
std::expected<SupervisePayload, std::string> parse_supervise(const nlohmann::json& launch, std::uint64_t project_id);

}  // namespace vantrel
