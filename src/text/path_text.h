// Paths as text for replies, log lines and ledger keys: bytes that are not well-formed UTF-8
// become U+FFFD. Pure, safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace vantrel {

// The path's name as bytes: the system's own bytes on POSIX, UTF-8 on Windows (where names are
// UTF-16; an unpaired surrogate becomes U+FFFD).
std::string path_bytes(const std::filesystem::path& path);

inline std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path_bytes(path)); }

// The path for a UTF-8 name (on Windows a narrow string would be read in the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vantrel
