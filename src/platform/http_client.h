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

// A URL read by the HTTP client's own parser (libcurl's URL API). A URL checked in one reading
// and fetched in another can name two hosts ("http://a:1?@b" is host a to the client, b to a
// naive reader): parse once, check the parts of the result, and hand that same result to the
// request. Copyable; any thread, one at a time per object.
class ParsedUrl {
public:
    // Only absolute URLs with a scheme; the error is the parser's text.
    static std::expected<ParsedUrl, std::string> parse(const std::string& text);

    ParsedUrl(const ParsedUrl& other);
    ParsedUrl& operator=(const ParsedUrl& other);
    ParsedUrl(ParsedUrl&& other) noexcept;
    ParsedUrl& operator=(ParsedUrl&& other) noexcept;
    ~ParsedUrl();

    std::string scheme() const;  // lowercase
    std::string host() const;    // as connected to: lowercase ASCII, an IPv6 address without brackets

    std::string text() const;  // the whole URL as the client writes it

    void* handle() const { return handle_; }  // for the client's implementation

private:
    explicit ParsedUrl(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // names the request in error texts too
    // When set, the request goes to exactly this URL (the one a caller checked) and `url` only
    // names it in texts.
    std::optional<ParsedUrl> parsed_url;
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
