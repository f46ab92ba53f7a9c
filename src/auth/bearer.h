// The bearer gate of every gated bridge route.
#pragma once

#include <expected>
#include <optional>

#include "auth/token.h"
#include "http/http_types.h"

namespace vantrel {

// The verified Claims, or the refusal reply (503 without keys, 401 otherwise) to return as is.
std::expected<Claims, Reply> require_bearer(const Headers& headers, const std::optional<KeyList>& keys);

}  // namespace vantrel
