// http_get_json: the minimal HTTP/1.0 GET with which the program reads JSON from the local
// backend on 127.0.0.1 (its health, and its AI-tools key status for the window). It reads at most
// 1 MiB, accepts only the status 200 and parses the whole body as one JSON value; no header is
// interpreted. One time limit bounds the whole exchange, so a peer that answers slowly, byte by
// byte, cannot hold the caller longer. Blocks; any thread but the window's event loop.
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
