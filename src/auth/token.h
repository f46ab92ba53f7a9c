// Verification of bearer tokens (ES256 JWTs) against the loaded key list. Pure: no shared
// state, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/claims.h"
#include "platform/ecdsa.h"

namespace vantrel {

using KeyList = std::vector<EcPublicKey>;

inline constexpr std::string_view BRIDGE_AUDIENCE = "vantrel-bridge";

// The verified Claims, or the error text ("no keys loaded" or "verify failed: {reason}").
std::expected<Claims, std::string> verify_token(const KeyList& keys, std::string_view token);

// The same at a given time (whole seconds since the Unix epoch), for the expiry check.
std::expected<Claims, std::string> verify_token(const KeyList& keys, std::string_view token, std::uint64_t now);

}  // namespace vantrel
