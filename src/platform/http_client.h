// Outgoing HTTP(S) requests (libcurl on POSIX). Calls block the calling thread; run them on a
// blocking-pool thread or a thread of their own. Each call uses its own connection state.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none: no limit of ours
    int max_redirects = 10;
};

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Texts of failures follow the forms callers show:
//   "error sending request for url ({url})" (+ details) when the request could not be sent,
//   "error decoding response body" when the body could not be read.
std::expected<HttpResponse, std::string> http_send(const HttpRequest& request);

}  // namespace vantrel
