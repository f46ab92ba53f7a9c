// The records that the bridge decodes from outside input: the JSON request bodies of the
// routes, their query parameters, and the key-set and token-payload documents of caller
// authentication. Each record's fields are declared once (records.cpp) and drive the strict
// reader; decoding is a pure function of the bytes and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/body_text.h"
#include "json/claims.h"

namespace vantrel {

// ---- request bodies ----

// The file contents are BodyText: decode_body_in_place leaves them where they arrived.
struct FsWrite {
    std::string grant;
    std::string path;
    BodyText content;
    bool mirror = false;
};

struct FsWriteB64 {
    std::string grant;
    std::string path;
    BodyText b64;
};

struct FsMove {
    std::string from_grant;
    std::string from_path;
    std::string to_grant;
    std::string to_path;
};

struct CreateGrant {
    std::string root;
    std::vector<std::string> scopes;
};

struct RevealBody {
    std::string grant;
    std::optional<std::string> path;
};

struct GitReq {
    std::string grant;
    std::string op;
    std::optional<std::uint32_t> max_count;
};

struct LaunchBody {
    std::string grant;
    std::uint64_t project_id = 0;
    std::string dispatch_id;
    std::optional<std::string> launch_token;
    std::optional<std::string> api_base;
};

struct RestartReq {
    std::string target;
};

struct IncidentSent {
    nlohmann::json remoteId;  // any JSON value; null counts as present
};

// ---- query parameters ----

struct FsQuery {
    std::string grant;
    std::string path;
};

struct TailQuery {
    std::optional<std::uint32_t> tail;
};

// ---- caller authentication documents ----

struct Jwk {
    std::string x;
    std::string y;
    std::optional<std::string> kid;
};

struct Jwks {
    std::vector<Jwk> keys;
};

// ---- refusals ----

// Why a request body was not decoded; each kind has its status and reply text.
struct BodyRefusal {
    // BadValue: well-formed and of the right shape, with a value that cannot be taken as sent
    // (a text holding U+0000 where it is stored as a C string); 400. ValueTooLarge: a body within
    // its limit with a value larger than what is kept of it; 413.
    enum class Kind { NotJson, TooLarge, Unreadable, Malformed, WrongShape, BadValue, ValueTooLarge };
    Kind kind;
    std::string detail;  // transport error (Unreadable), decode error text (Malformed, WrongShape), the value's fault (BadValue, ValueTooLarge)

    unsigned status() const;
    std::string text() const;  // the plain-text reply body
};

// Why a query string was not decoded: always 400.
struct QueryRefusal {
    std::string detail;

    unsigned status() const { return 400; }
    std::string text() const;  // "Failed to deserialize query string: {detail}"
};

inline constexpr int JSON_DEPTH_LIMIT = 128;

// True when the first Content-Type value names a JSON media type (application/json or
// application/*+json). `content_type` is absent when the request has none.
bool is_json_content_type(std::optional<std::string_view> content_type);

// Decodes a whole request body (already read, within the body limit) into a body record.
// Instantiated for FsWrite, FsWriteB64, FsMove, CreateGrant, RevealBody, GitReq, LaunchBody,
// RestartReq and IncidentSent. Only Malformed and WrongShape come from here.
template <class Record>
std::expected<Record, BodyRefusal> decode_body(std::string_view body);

// decode_body over a body the record may keep parts of: its BodyText members (the contents of
// FsWrite and FsWriteB64) stay in `body`, which must outlive the record, and are decoded there
// instead of being copied out. Same results and refusals as decode_body.
template <class Record>
std::expected<Record, BodyRefusal> decode_body_in_place(std::string& body);

// Decodes the query of a request target (path, optionally "?" and the query) into FsQuery or
// TailQuery.
template <class Record>
std::expected<Record, QueryRefusal> decode_query(std::string_view target);

// Key-set and token-payload documents; the error is "{message} at line {l} column {c}".
std::expected<Jwks, std::string> decode_jwks(std::string_view json);
std::expected<Claims, std::string> decode_claims(std::string_view json);

}  // namespace vantrel
