// The hosted Vantrel service whose companion this program is: its site, its API and the key set
// that signs the bridge's tokens, all under the one host name chosen at build time
// (VANTREL_HOSTED_HOST). Both programs take them from here: the bridge (the origins it admits,
// the key set, agent launches), the window (its links and its health lights) and the local
// backend (the API it asks about AI-tools keys). Pure apart from reading BRIDGE_JWKS_URL in
// default_api_base; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// String literals, so that the constants below are each spelt from them once.
#define VANTREL_HOSTED_SITE "https://" VANTREL_HOSTED_HOST
#define VANTREL_HOSTED_API "https://api." VANTREL_HOSTED_HOST

namespace vantrel {

// The site by its bare host name (also the origin the bridge assumes for a request that names
// none) and with "www.", and the page where a user connects this computer to the account.
inline constexpr std::string_view HOSTED_SITE = VANTREL_HOSTED_SITE;
inline constexpr std::string_view HOSTED_WWW_SITE = "https://www." VANTREL_HOSTED_HOST;
inline constexpr std::string_view SIGN_IN_PAGE = VANTREL_HOSTED_SITE "/connect-bridge/";

// The API's host and origin, its key set and its health address.
inline constexpr std::string_view HOSTED_API_HOST = "api." VANTREL_HOSTED_HOST;
inline constexpr std::string_view HOSTED_API_ORIGIN = VANTREL_HOSTED_API;
inline constexpr std::string_view HOSTED_JWKS_URL = VANTREL_HOSTED_API "/api/auth/bridge/jwks";
inline constexpr std::string_view HOSTED_HEALTH_URL = VANTREL_HOSTED_API "/api/health";

// The API base that agent launches and key checks go to by default: the part of
// BRIDGE_JWKS_URL (when set and valid Unicode) before its first "/api/", else the hosted API's
// origin.
std::string default_api_base();

// The same, from a given key-set URL (absent: the hosted one).
std::string default_api_base_from(const std::optional<std::string>& jwks_url);

}  // namespace vantrel

#undef VANTREL_HOSTED_SITE
#undef VANTREL_HOSTED_API
