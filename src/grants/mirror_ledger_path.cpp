// Kept apart from the ledger's pure rules so that they do not pull in the start-up services.
#include "grants/mirror_ledger.h"

namespace vantrel {

// The per-user data folder, from the start-up services.
std::optional<std::filesystem::path> app_data_dir();

std::optional<std::filesystem::path> ledger_path() { return ledger_path(app_data_dir()); }

}  // namespace vantrel
