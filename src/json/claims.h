// The verified caller: the claims of a bearer token's payload that the bridge uses. Decoded here,
// below the token check (auth/token.h) that verifies them and the grants (grants/grants.h) that
// are bound to them, by decode_claims (json/records.h). A plain value, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {

// `sub`, `org_id` and `project_id` are the identity a grant is bound to, compared as exact byte
// strings; `exp` (whole seconds since the Unix epoch) serves the expiry check only.
struct Claims {
    std::string sub;
    std::optional<std::string> org_id;
    std::string project_id;
    std::uint64_t exp = 0;
};

}  // namespace vantrel
