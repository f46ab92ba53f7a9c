// The bearer gate of every gated bridge route: the Authorization header's bearer token, verified
// against the loaded keys. A refusal is a BearerRefusal, logged here; the bridge turns it into a
// reply. Pure apart from the log line; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "auth/token.h"
#include "http/http_types.h"

namespace vantrel {

struct BearerRefusal {
    enum class Kind {
        KeysMissing,  // no key set was loaded: "bridge auth not ready (JWKS unreachable)"
        NoBearer,     // no usable "Bearer " header: "missing bearer token"
        Invalid,      // the token failed verification: the verification's text
    };
    Kind kind;
    std::string text;
};

// The verified Claims, or why not.
std::expected<Claims, BearerRefusal> require_bearer(const Headers& headers, const std::optional<KeyList>& keys);

}  // namespace vantrel
