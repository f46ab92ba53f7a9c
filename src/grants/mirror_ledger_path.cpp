// Kept apart from the ledger's pure rules so that they do not pull in the start-up services.
#include "grants/mirror_ledger.h"
#include "pg/app_data_dir.h"

namespace vantrel {

std::optional<std::filesystem::path> ledger_path() { return ledger_path(app_data_dir()); }

}  // namespace vantrel
