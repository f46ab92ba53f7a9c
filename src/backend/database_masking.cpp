// The masking of secrets in texts about the database, shared by the libpq connection and the
// build without one.
#include "backend/database.h"

namespace vantrel {

std::string Database::masked(std::string_view text) const {
    std::string out(text);
    for (const auto& secret : secrets_) {
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

}  // namespace vantrel
