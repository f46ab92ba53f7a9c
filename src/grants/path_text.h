// Paths and file names as text for replies, log lines and ledger keys: bytes that are not
// well-formed UTF-8 become U+FFFD. Pure functions, safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

std::string utf8_lossy(std::string_view bytes);

inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace vantrel
