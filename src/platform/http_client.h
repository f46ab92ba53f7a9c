// The program's HTTP client: every request it makes goes through here. http_send speaks to any
// web address (libcurl on POSIX, WinHTTP on Windows: TLS, redirects, headers read); loopback_get
// reads from a program of this computer in HTTP's plainest form, the same on every system. Calls
// block the calling thread; run them on a blocking-pool thread or a thread of their own. Each
// call uses its own connection state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// A reply as loopback_get reads it: the head's second token as sent ("200", or empty when the
// head has fewer than two) and everything after the blank line.
struct LoopbackReply {
    std::string status;
    std::string body;
};

// Sends "GET {path} HTTP/1.0" to 127.0.0.1 on the port with only "Host: 127.0.0.1" and
// "Connection: close", reads until the peer closes, at most `limit` bytes with the head (what
// follows is not read), replaces invalid UTF-8 and splits the reply at its first blank line.
// Nothing in the head is interpreted but the status token, neither a length nor a transfer
// encoding. One time limit bounds the whole exchange, so a peer that answers slowly, byte by
// byte, cannot hold the caller longer. Failures: the system's connection, write or read error
// text (a time limit that passed reads as the system's "timed out" text), or "malformed HTTP
// response" when the reply has no blank line.
std::expected<LoopbackReply, std::string> loopback_get(std::uint16_t port, std::string_view path,
                                                       std::chrono::milliseconds timeout, std::size_t limit);

}  // namespace vantrel
