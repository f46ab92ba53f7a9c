#include "bridge/refusals.h"

#include <nlohmann/json.hpp>

#include "platform/os_error.h"

namespace vantrel {

Reply bearer_refusal_reply(const BearerRefusal& refusal) {
    return text_reply(refusal.kind == BearerRefusal::Kind::KeysMissing ? 503 : 401, refusal.text);
}

Reply grant_refusal(const GrantError& error) {
    unsigned status = error.kind == GrantError::Kind::Expired ? 401 : 403;
    return text_reply(status, "denied: " + error.debug_form());
}

Reply io_error_reply(std::string_view label, const IoFailure& failure) {
    // A granted path that led out of its grant by the time it was used: what the check says of
    // a path that leads out when it looks.
    if (failure.os_code == LEAVES_FOLDER)
        return grant_refusal(GrantError{GrantError::Kind::Path, PathError{PathError::Kind::Escape, {}}});
    unsigned status = 500;
    if (failure.os_code > 0 && is_not_found_error(failure.os_code)) status = 404;
    else if (failure.os_code > 0 && is_access_denied_error(failure.os_code)) status = 403;
    return text_reply(status, std::string(label) + ": " + failure.description());
}

Reply protected_file_refusal(const std::string& path, std::string_view reason) {
    return json_reply(409, nlohmann::json{{"ok", false}, {"path", path}, {"reason", reason}, {"refused", true}});
}

}  // namespace vantrel
