/*
 * Gates a request on its bearer token in a fixed order, so the refusal kind is set by the first
 * failing step and is logged before it is returned.
 */
#include "auth/bearer.h"

#include "log/bridge_log.h"
#include "text/ascii.h"

namespace vantrel {

namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";

}  // namespace

std::expected<Claims, BearerRefusal> require_bearer(const Headers& headers, const std::optional<KeyList>& keys) {
    if (!keys) {
        bridge_log("auth 503: bridge auth not ready (JWKS unreachable)");
        return std::unexpected(BearerRefusal{BearerRefusal::Kind::KeysMissing, "bridge auth not ready (JWKS unreachable)"});
    }
    auto value = first_header(headers, "Authorization");
    // The prefix test is case-sensitive and needs the trailing space, so "bearer x" or a bare
    // "Bearer" is refused as NoBearer and never reaches verification.
    if (!value || value->empty() || !is_visible_ascii(*value) || !value->starts_with(BEARER_PREFIX)) {
        bridge_log("auth 401: missing bearer token");
        return std::unexpected(BearerRefusal{BearerRefusal::Kind::NoBearer, "missing bearer token"});
    }
    // The rest goes to verification as it is, untrimmed, even when empty.
    auto claims = verify_token(*keys, value->substr(BEARER_PREFIX.size()));
    if (!claims) {
        bridge_log("auth 401: token verify failed: " + claims.error());
        return std::unexpected(BearerRefusal{BearerRefusal::Kind::Invalid, std::move(claims.error())});
    }
    return *claims;
}

}  // namespace vantrel
