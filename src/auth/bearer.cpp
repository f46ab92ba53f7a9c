#include "auth/bearer.h"

#include "log/bridge_log.h"

namespace vantrel {

namespace {

constexpr std::string_view BEARER_PREFIX = "Bearer ";

// Header bytes a token value may hold: tab and visible ASCII with the space.
bool is_plain_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

std::expected<Claims, Reply> require_bearer(const Headers& headers, const std::optional<KeyList>& keys) {
    if (!keys) {
        bridge_log("auth 503: bridge auth not ready (JWKS unreachable)");
        return std::unexpected(text_reply(503, "bridge auth not ready (JWKS unreachable)"));
    }
    auto value = first_header(headers, "Authorization");
    if (!value || value->empty() || !is_plain_header_value(*value) || !value->starts_with(BEARER_PREFIX)) {
        bridge_log("auth 401: missing bearer token");
        return std::unexpected(text_reply(401, "missing bearer token"));
    }
    // The rest goes to verification as it is, untrimmed, even when empty.
    auto claims = verify_token(*keys, value->substr(BEARER_PREFIX.size()));
    if (!claims) {
        bridge_log("auth 401: token verify failed: " + claims.error());
        return std::unexpected(text_reply(401, claims.error()));
    }
    return *claims;
}

}  // namespace vantrel
