// The replies for what the domain refuses or fails at: a bearer refusal, a grant refusal, an I/O
// failure, and the 409 of a write or move that was refused to protect a file. Written once here
// so that every route answers them alike. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "auth/bearer.h"
#include "grants/io_failure.h"
#include "grants/grants.h"
#include "http/http_types.h"

namespace vantrel {

// 503 when no key set was loaded, 401 otherwise; the refusal's text as body.
Reply bearer_refusal_reply(const BearerRefusal& refusal);

// 401 "denied: Expired", or 403 "denied: {debug form}".
Reply grant_refusal(const GrantError& error);

// "{label}: {description}"; 404 for not found, 403 for permission denied, 500 otherwise. A
// granted path that was found leading out of its grant when used (LEAVES_FOLDER) is refused
// as the grant check refuses one that leads out: 403 "denied: Path(Escape)".
Reply io_error_reply(std::string_view label, const IoFailure& failure);

// 409 {"ok": false, "path", "reason", "refused": true}: the file at `path` was left untouched.
Reply protected_file_refusal(const std::string& path, std::string_view reason);

}  // namespace vantrel
