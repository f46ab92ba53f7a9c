// Plain HTTP request and reply values shared by the server framework, the bearer gate, the
// router and every route handler. They carry raw bytes: header values may hold any byte the
// client sent, which the origin check and the bearer gate look at themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel {

// Request headers in arrival order; names as sent (compare them with header_equals).
using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison of header names.
bool header_equals(std::string_view a, std::string_view b);

// The value of the first header with this name, if any.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

// True for a Host header value naming the loopback by address or name, with any port: the
// servers on 127.0.0.1 refuse other names, which a web page that rebinds its own host name to
// the loopback would send.
bool host_allowed(std::string_view host);

// The hosts a request names: the value of every Host header, then the authority of an
// absolute-form target ("http://host:port/path"). Each must pass host_allowed.
std::vector<std::string_view> request_hosts(const Headers& headers, std::string_view target);

// The methods a route answers: POST, or GET together with HEAD (the GET reply without its body).
enum class RouteMethod { Get, Post };

// Whether a request's method (compared case-sensitively) is one the route answers.
bool route_answers(RouteMethod route, std::string_view method);

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
inline constexpr std::string_view APPLICATION_JSON = "application/json";

// A reply body made piece by piece while it is written, for bodies too large to hold whole (a
// file's text): the server sends the head with the body's length, then asks for one piece after
// the other into a buffer of its own, which it reuses, and writes each while it asks for the
// next. Called on one thread at a time, never for two pieces at once.
class BodySource {
public:
    virtual ~BodySource() = default;

    // The body's length in bytes, fixed before its first byte is made.
    virtual std::uint64_t size() const = 0;

    // Writes the next bytes of the body to the start of `room` (never empty) and says how many,
    // never past the body's size. With `may_wait` (on the server's blocking pool) at least one
    // while the body is not complete; without (on an event loop, which nothing may hold up) only
    // what can be made without waiting for a disk or the like, possibly nothing, and the server
    // then asks again on the pool. A failure (its text) when the body cannot be completed as it
    // began: the server logs it and closes the connection without the rest, so the client sees
    // a body shorter than announced, never one that looks complete.
    virtual std::expected<std::size_t, std::string> fill(std::span<char> room, bool may_wait) = 0;
};

// A complete reply. `headers` are set on the wire in order; a header of the same name set later
// with set_header (as the bridge's router adds its cross-origin headers to every reply) replaces
// the one here.
struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this source's bytes and `body` is not used.
    std::shared_ptr<BodySource> streamed;
    // Kept until the reply has been written or dropped: what a handler counts its replies in
    // flight by (a place under a cap) then lasts as long as the reply's bytes do.
    std::shared_ptr<void> hold;

    void set_header(std::string_view name, std::string_view value);
};

// Plain-text refusal: status, "text/plain; charset=utf-8", the text as body.
Reply text_reply(unsigned status, std::string text);

// JSON reply: status, "application/json", compact body with keys in ascending byte order
// (nlohmann::json objects keep them sorted).
Reply json_reply(unsigned status, const nlohmann::json& value);

}  // namespace vantrel
