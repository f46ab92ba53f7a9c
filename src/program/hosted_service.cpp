/*
 * Derives the default API base from a key-set URL, taking the real one from BRIDGE_JWKS_URL.
 */
#include "program/hosted_service.h"

#include "platform/env.h"

namespace vantrel {

std::string default_api_base_from(const std::optional<std::string>& jwks_url) {
    const std::string url = jwks_url ? *jwks_url : std::string(HOSTED_JWKS_URL);
    const auto api = url.find("/api/");
    // A URL without "/api/", the empty one included, falls back to the hosted origin.
    if (api == std::string::npos) return std::string(HOSTED_API_ORIGIN);
    return url.substr(0, api);
}

std::string default_api_base() { return default_api_base_from(env_text("BRIDGE_JWKS_URL")); }

}  // namespace vantrel
