/*
 * POSIX reading of environment variables through std::getenv, plus the temporary folder and the
 * phrase that names where such variables come from.
 */
#include "platform/env.h"

#include <cstdlib>

#include "text/utf8.h"

namespace vantrel {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    // A value that is not valid UTF-8 reads as absent here, while env_os_text returns the same
    // bytes unchanged.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_os_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // When the standard library cannot name a temporary directory, /tmp stands in.
    if (ec) return "/tmp";
    return dir;
}

std::string_view environment_source_phrase() { return "from your environment"; }

}  // namespace vantrel
