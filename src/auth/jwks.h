// The hosted key set: which URLs to load, and loading one of them into verification keys.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "auth/token.h"

namespace vantrel {

// The ordered key-set URLs from BRIDGE_JWKS_URLS / BRIDGE_JWKS_URL, with the built-in defaults.
std::vector<std::string> jwks_urls();

// Fetches and decodes one key set (blocking). Unusable keys are skipped with a line on
// standard error; an empty result is a success.
std::expected<KeyList, std::string> fetch_jwks(const std::string& url);

}  // namespace vantrel
