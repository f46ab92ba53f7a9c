// Paths as text for replies, log lines and ledger keys: bytes that are not well-formed UTF-8
// become U+FFFD. Pure, safe on any thread.
#pragma once

#include <filesystem>
#include <string>

#include "text/utf8.h"

namespace vantrel {

inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vantrel
