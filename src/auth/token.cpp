#include "auth/token.h"

#include "auth/jwt_header.h"
#include "json/records.h"
#include "platform/clock.h"
#include "text/base64.h"

namespace vantrel {

namespace {

constexpr std::uint64_t EXPIRY_LEEWAY_SECONDS = 60;

struct TokenParts {
    std::string_view header;
    std::string_view payload;
    std::string_view signing_input;
    std::string_view signature;
};

// Split from the right, as the token's issuer-side libraries do: the signature is after the last
// full stop and the payload after the one before it; anything further left is the header.
std::optional<TokenParts> split_token(std::string_view token) {
    auto last = token.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view signing_input = token.substr(0, last);
    auto middle = signing_input.rfind('.');
    if (middle == std::string_view::npos) return std::nullopt;
    return TokenParts{signing_input.substr(0, middle), signing_input.substr(middle + 1), signing_input, token.substr(last + 1)};
}

// The claims checks after a good signature: payload decoding, expiry, audience.
std::expected<Claims, std::string> check_payload(std::string_view payload_b64, std::uint64_t now) {
    auto payload = decode_base64url(payload_b64);
    if (!payload) return std::unexpected("Base64 error: " + payload.error());
    auto claims = decode_claims(*payload);
    if (!claims) return std::unexpected("JSON error: " + claims.error());
    if (now > EXPIRY_LEEWAY_SECONDS && claims->exp < now - EXPIRY_LEEWAY_SECONDS) return std::unexpected(std::string("ExpiredSignature"));
    auto audience = payload_audience_matches(*payload, BRIDGE_AUDIENCE);
    if (!audience) return std::unexpected("JSON error: " + audience.error());
    if (!*audience) return std::unexpected(std::string("InvalidAudience"));
    return claims;
}

// One attempt with one key; the failure text is the reason that follows "verify failed: ".
std::expected<Claims, std::string> verify_with_key(const EcPublicKey& key, std::string_view token, std::uint64_t now) {
    auto parts = split_token(token);
    if (!parts) return std::unexpected(std::string("InvalidToken"));

    auto header = decode_base64url(parts->header);
    if (!header) return std::unexpected("Base64 error: " + header.error());
    auto alg = decode_jwt_header_alg(*header);
    if (!alg) return std::unexpected("JSON error: " + alg.error());
    if (*alg != "ES256") return std::unexpected(std::string("InvalidAlgorithm"));

    auto signature = decode_base64url(parts->signature);
    if (!signature) return std::unexpected("Base64 error: " + signature.error());
    if (!key.verify(parts->signing_input, *signature)) return std::unexpected(std::string("InvalidSignature"));

    return check_payload(parts->payload, now);
}

}  // namespace

std::expected<Claims, std::string> verify_token(const KeyList& keys, std::string_view token, std::uint64_t now) {
    // Keys carry no id that tokens are matched by: each is tried, and the last failure stands.
    std::string pending = "no keys loaded";
    for (const auto& key : keys) {
        auto claims = verify_with_key(key, token, now);
        if (claims) return claims;
        pending = "verify failed: " + claims.error();
    }
    return std::unexpected(std::move(pending));
}

std::expected<Claims, std::string> verify_token(const KeyList& keys, std::string_view token) {
    return verify_token(keys, token, unix_seconds_now());
}

}  // namespace vantrel
