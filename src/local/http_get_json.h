// http_get_json: how the program reads JSON from the local backend on 127.0.0.1 (its health, and
// its AI-tools key status for the window): a plain GET through the HTTP client's loopback_get
// (platform/http_client.h), which reads at most 1 MiB, interprets no header and bounds the whole
// exchange by the one time limit; only the status 200 is accepted, and the whole body is parsed
// as one JSON value. Blocks; any thread but the window's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel {

inline constexpr std::size_t HTTP_GET_JSON_LIMIT = 1'048'576;

// The body's JSON value (any type), or the failure: the system's connection, write or read error
// text, "malformed HTTP response", "HTTP {status}" or "bad JSON: {parser message}".
std::expected<nlohmann::json, std::string> http_get_json(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds timeout);

}  // namespace vantrel
