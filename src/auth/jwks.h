// The hosted key set: which URLs to load, and loading one of them into verification keys; and in
// development builds the key set of the hosted service's stand-in, read from a file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/token.h"

namespace vantrel {

#ifndef VANTREL_DEVELOPMENT_JWKS
#define VANTREL_DEVELOPMENT_JWKS 0
#endif

// Whether this build also trusts the key set of the hosted service's development stand-in
// (tools/hosted_standin.py). It is read from a file that only the user controls, never from the
// stand-in's port: any local user can take a port before the stand-in does and serve a key of
// their own there. Only development builds (./dev) have it; a release build, the default of the
// build files, does not.
inline constexpr bool DEVELOPMENT_JWKS_BUILD = VANTREL_DEVELOPMENT_JWKS != 0;

// The ordered key-set URLs: BRIDGE_JWKS_URLS alone when it is set, else BRIDGE_JWKS_URL or the
// hosted key set.
std::vector<std::string> jwks_urls();

// The variable that names the stand-in's signing key; its key set lies beside it.
inline constexpr const char* STANDIN_KEY_VARIABLE = "QV_STANDIN_KEY";

// Where a development build (`development`) finds the stand-in's key set: beside the stand-in's
// signing key, found as the stand-in finds it ($QV_STANDIN_KEY, else
// {state home}/vantrel-dev/standin-key.pem), with ".jwks.json" in place of its extension. Absent
// in a release build, or without a state home; read whatever the key-set URLs are.
std::optional<std::filesystem::path> development_jwks_path(bool development = DEVELOPMENT_JWKS_BUILD);

// Reads and decodes a key set from a file that only the user controls: the user's own regular
// file, not a link, that no one else may write, in a folder that nobody else could have changed
// on the way from the root (platform/file_trust.h: the user's or root's, writable by nobody
// else). Unusable keys are skipped as by fetch_jwks. Errors: "jwks read failed:
// {why}", "jwks parse failed: {decoding error}".
std::expected<KeyList, std::string> read_jwks_file(const std::filesystem::path& path);

// Bound on one key-set fetch, so that a server that accepts and never answers cannot hold up
// the bridge's start for ever. Exceeding it fails the fetch like a connection failure.
inline constexpr std::chrono::milliseconds JWKS_FETCH_TIMEOUT{10'000};

// Fetches and decodes one key set (blocking). Unusable keys are skipped with a line on
// standard error; an empty result is a success. Errors: "jwks GET failed: {client error}",
// "jwks parse failed: {client error}".
std::expected<KeyList, std::string> fetch_jwks(const std::string& url,
                                               std::chrono::milliseconds timeout = JWKS_FETCH_TIMEOUT);

}  // namespace vantrel
