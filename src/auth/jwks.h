// The hosted key set: which URLs to load, and loading one of them into verification keys.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "auth/token.h"

namespace vantrel {

#ifndef VANTREL_DEVELOPMENT_JWKS
#define VANTREL_DEVELOPMENT_JWKS 0
#endif

// Whether this build also trusts the development key set on http://localhost:8000. Whatever
// answers on that port would be trusted to sign callers, and any local program can take the
// port before this one starts: only development builds (./dev) have it; a release build, the
// default of the build files, does not.
inline constexpr bool DEVELOPMENT_JWKS_BUILD = VANTREL_DEVELOPMENT_JWKS != 0;

// The ordered key-set URLs from BRIDGE_JWKS_URLS / BRIDGE_JWKS_URL, with the built-in defaults;
// the development key-set URL comes last when `development` (this build's setting by default).
std::vector<std::string> jwks_urls(bool development = DEVELOPMENT_JWKS_BUILD);

// Bound on one key-set fetch, so that a server that accepts and never answers cannot hold up
// the bridge's start for ever. Exceeding it fails the fetch like a connection failure.
inline constexpr std::chrono::milliseconds JWKS_FETCH_TIMEOUT{10'000};

// Fetches and decodes one key set (blocking). Unusable keys are skipped with a line on
// standard error; an empty result is a success. Errors: "jwks GET failed: {client error}",
// "jwks parse failed: {client error}".
std::expected<KeyList, std::string> fetch_jwks(const std::string& url,
                                               std::chrono::milliseconds timeout = JWKS_FETCH_TIMEOUT);

}  // namespace vantrel
