/*
 * Declares the records for the key-set and claims documents and for each request body, and turns
 * their decode failures into the messages callers see. `body_record` maps each body type to its
 * record. `decode_body` and `decode_body_in_place` decode with `JSON_DEPTH_LIMIT` as the nesting
 * budget and turn a `DecodeError` into a `BodyRefusal`: a Data error becomes WrongShape, a Syntax
 * error becomes Malformed. `BodyRefusal` then gives the status and text of the response.
 * `decode_jwks` and `decode_claims` use the default budget and return only the positioned message.
 */
#include "json/records.h"

#include "json/reader.h"

namespace vantrel {

using json::field;
using json::Presence;

// ---- caller authentication documents ----

namespace {

// `x` and `y` are required, and `kid` may be absent or null.
const json::Record<Jwk> jwk_record{"Jwk",
                                   {
                                       field<&Jwk::x>("x"),
                                       field<&Jwk::y>("y"),
                                       field<&Jwk::kid>("kid", Presence::Optional),
                                   }};

}  // namespace

namespace json {
// Has to be visible before `jwks_record`, whose list field reads each key through it.
template <>
struct Codec<Jwk> {
    static bool read(Reader& reader, Jwk& out) { return reader.read_record(jwk_record, out); }
};
}  // namespace json

namespace {

// `keys` is required; an empty array decodes to an empty list.
const json::Record<Jwks> jwks_record{"Jwks", {field<&Jwks::keys>("keys")}};

// Only `org_id` may be left out. In the array form all four fields are positional and must all be
// present, `org_id` included (null or a value).
const json::Record<Claims> claims_record{"Claims",
                                         {
                                             field<&Claims::sub>("sub"),
                                             field<&Claims::org_id>("org_id", Presence::Optional),
                                             field<&Claims::project_id>("project_id"),
                                             field<&Claims::exp>("exp"),
                                         }};

// ---- request bodies ----

const json::Record<FsWrite> fs_write_record{"FsWrite",
                                            {
                                                field<&FsWrite::grant>("grant"),
                                                field<&FsWrite::path>("path"),
                                                field<&FsWrite::content>("content"),
                                                field<&FsWrite::mirror>("mirror", Presence::Defaulted),
                                            }};

// The array form takes all three fields in this order, with none left out.
const json::Record<FsWriteB64> fs_write_b64_record{"FsWriteB64",
                                                   {
                                                       field<&FsWriteB64::grant>("grant"),
                                                       field<&FsWriteB64::path>("path"),
                                                       field<&FsWriteB64::b64>("b64"),
                                                   }};

// Source and destination each need a grant and a path, and the array form takes them in this
// order.
const json::Record<FsMove> fs_move_record{"FsMove",
                                          {
                                              field<&FsMove::from_grant>("from_grant"),
                                              field<&FsMove::from_path>("from_path"),
                                              field<&FsMove::to_grant>("to_grant"),
                                              field<&FsMove::to_path>("to_path"),
                                          }};

// `scopes` is required, and any nesting inside it counts against the depth budget.
const json::Record<CreateGrant> create_grant_record{"CreateGrant",
                                                    {
                                                        field<&CreateGrant::root>("root"),
                                                        field<&CreateGrant::scopes>("scopes"),
                                                    }};

// An absent path stays absent (the reveal handler chooses "."), but the array form must
// still carry it, null or a string.
const json::Record<RevealBody> reveal_body_record{"RevealBody",
                                                  {
                                                      field<&RevealBody::grant>("grant"),
                                                      field<&RevealBody::path>("path", Presence::Optional),
                                                  }};

// A missing `max_count` keeps the constructed value of `GitReq`, in the object form or at the end
// of the array form.
const json::Record<GitReq> git_req_record{"GitReq",
                                          {
                                              field<&GitReq::grant>("grant"),
                                              field<&GitReq::op>("op"),
                                              field<&GitReq::max_count>("max_count", Presence::Defaulted),
                                          }};

// Both trailing fields are Defaulted, so the array form may stop after `dispatch_id` and leave
// them as constructed.
const json::Record<LaunchBody> launch_body_record{
    "LaunchBody",
    {
        field<&LaunchBody::grant>("grant"),
        field<&LaunchBody::project_id>("project_id"),
        field<&LaunchBody::dispatch_id>("dispatch_id"),
        field<&LaunchBody::launch_token>("launch_token", Presence::Defaulted),
        field<&LaunchBody::api_base>("api_base", Presence::Defaulted),
    }};

const json::Record<RestartReq> restart_req_record{"RestartReq", {field<&RestartReq::target>("target")}};

// remoteId is required even though any value, null included, is accepted for it.
const json::Record<IncidentSent> incident_sent_record{"IncidentSent",
                                                      {field<&IncidentSent::remoteId>("remoteId")}};

// Only declared: the specialisations below are its only definitions, so only those nine body types
// can be decoded.
template <class R>
const json::Record<R>& body_record();
template <>
const json::Record<FsWrite>& body_record<FsWrite>() { return fs_write_record; }
template <>
const json::Record<FsWriteB64>& body_record<FsWriteB64>() { return fs_write_b64_record; }
template <>
const json::Record<FsMove>& body_record<FsMove>() { return fs_move_record; }
template <>
const json::Record<CreateGrant>& body_record<CreateGrant>() { return create_grant_record; }
template <>
const json::Record<RevealBody>& body_record<RevealBody>() { return reveal_body_record; }
template <>
const json::Record<GitReq>& body_record<GitReq>() { return git_req_record; }
template <>
const json::Record<LaunchBody>& body_record<LaunchBody>() { return launch_body_record; }
template <>
const json::Record<RestartReq>& body_record<RestartReq>() { return restart_req_record; }
template <>
const json::Record<IncidentSent>& body_record<IncidentSent>() { return incident_sent_record; }

}  // namespace

// Maps each refusal kind to an HTTP status. Both size kinds share 413, and the three kinds of
// unreadable or invalid input share 400.
unsigned BodyRefusal::status() const {
    switch (kind) {
        case Kind::NotJson: return 415;
        case Kind::TooLarge:
        case Kind::ValueTooLarge: return 413;
        case Kind::Unreadable:
        case Kind::Malformed:
        case Kind::BadValue: return 400;
        case Kind::WrongShape: return 422;
    }
    // Reached only for a value outside the named kinds.
    return 400;
}

// `detail` is appended for every kind except NotJson and TooLarge, whose texts are fixed.
std::string BodyRefusal::text() const {
    switch (kind) {
        case Kind::NotJson: return "Expected request with `Content-Type: application/json`";
        case Kind::TooLarge: return "Failed to buffer the request body: length limit exceeded";
        case Kind::Unreadable: return "Failed to buffer the request body: " + detail;
        case Kind::Malformed: return "Failed to parse the request body as JSON: " + detail;
        case Kind::WrongShape: return "Failed to deserialize the JSON body into the target type: " + detail;
        case Kind::BadValue: return "Invalid value in the request body: " + detail;
        case Kind::ValueTooLarge: return "Value too large in the request body: " + detail;
    }
    // A kind outside the named ones gets only its detail, with no prefix.
    return detail;
}

std::string QueryRefusal::text() const { return "Failed to deserialize query string: " + detail; }

// A Data error means the JSON was well formed but did not fit the record, so it gives WrongShape
// (422); anything else gives Malformed (400). `text()` keeps the path, so a refused `scopes[1]` is
// named in the detail.
static BodyRefusal body_refusal_of(const json::DecodeError& e) {
    const auto kind = e.category == json::DecodeError::Category::Data ? BodyRefusal::Kind::WrongShape
                                                                      : BodyRefusal::Kind::Malformed;
    return BodyRefusal{kind, e.text()};
}

template <class Record>
std::expected<Record, BodyRefusal> decode_body(std::string_view body) {
    auto decoded = json::decode(body_record<Record>(), body, JSON_DEPTH_LIMIT);
    if (!decoded) return std::unexpected(body_refusal_of(decoded.error()));
    return std::move(*decoded);
}

template <class Record>
std::expected<Record, BodyRefusal> decode_body_in_place(std::string& body) {
    auto decoded = json::decode_in_place(body_record<Record>(), body, JSON_DEPTH_LIMIT);
    if (!decoded) return std::unexpected(body_refusal_of(decoded.error()));
    return std::move(*decoded);
}

// The templates are defined only in this file, so these explicit instantiations are the only
// versions of them other files can link against.
template std::expected<FsWrite, BodyRefusal> decode_body<FsWrite>(std::string_view);
template std::expected<FsWriteB64, BodyRefusal> decode_body<FsWriteB64>(std::string_view);
template std::expected<FsMove, BodyRefusal> decode_body<FsMove>(std::string_view);
template std::expected<CreateGrant, BodyRefusal> decode_body<CreateGrant>(std::string_view);
template std::expected<RevealBody, BodyRefusal> decode_body<RevealBody>(std::string_view);
template std::expected<GitReq, BodyRefusal> decode_body<GitReq>(std::string_view);
template std::expected<LaunchBody, BodyRefusal> decode_body<LaunchBody>(std::string_view);
template std::expected<RestartReq, BodyRefusal> decode_body<RestartReq>(std::string_view);
template std::expected<IncidentSent, BodyRefusal> decode_body<IncidentSent>(std::string_view);
template std::expected<FsWrite, BodyRefusal> decode_body_in_place<FsWrite>(std::string&);
template std::expected<FsWriteB64, BodyRefusal> decode_body_in_place<FsWriteB64>(std::string&);
template std::expected<FsMove, BodyRefusal> decode_body_in_place<FsMove>(std::string&);
template std::expected<CreateGrant, BodyRefusal> decode_body_in_place<CreateGrant>(std::string&);
template std::expected<RevealBody, BodyRefusal> decode_body_in_place<RevealBody>(std::string&);
template std::expected<GitReq, BodyRefusal> decode_body_in_place<GitReq>(std::string&);
template std::expected<LaunchBody, BodyRefusal> decode_body_in_place<LaunchBody>(std::string&);
template std::expected<RestartReq, BodyRefusal> decode_body_in_place<RestartReq>(std::string&);
template std::expected<IncidentSent, BodyRefusal> decode_body_in_place<IncidentSent>(std::string&);

// `positioned()` leaves out the path, so a failure inside `keys[2]` reports only its message, line
// and column.
std::expected<Jwks, std::string> decode_jwks(std::string_view text) {
    auto decoded = json::decode(jwks_record, text);
    if (!decoded) return std::unexpected(decoded.error().positioned());
    return std::move(*decoded);
}

// Same rules as `decode_jwks`: default depth budget and no path in the message.
std::expected<Claims, std::string> decode_claims(std::string_view text) {
    auto decoded = json::decode(claims_record, text);
    if (!decoded) return std::unexpected(decoded.error().positioned());
    return std::move(*decoded);
}

}  // namespace vantrel
