/*
 * Appends "Vantrel" to the local application-data root, and passes on its absence.
 */
#include "program/app_data_dir.h"

#include "platform/folders.h"

namespace vantrel {

std::optional<std::filesystem::path> app_data_dir() {
    auto root = local_app_data_root();
    if (!root) return std::nullopt;
    return *root / "Vantrel";
}

}  // namespace vantrel
