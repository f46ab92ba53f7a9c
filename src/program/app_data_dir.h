// The per-user data folder "Vantrel" (the single-instance lock, the mirror ledger, the local
// database cluster and the incident reports live in it). Reads the environment at every call
// and creates nothing; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel {

// The local application-data root joined with "Vantrel"; absent when there is no such root.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace vantrel
