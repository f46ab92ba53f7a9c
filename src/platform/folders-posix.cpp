/*
 * Resolves per-user base folders on POSIX from the XDG variables, falling back to folders under
 * HOME, and reads LOCALAPPDATA first for the local application-data root.
 */
#include "platform/folders.h"

#include "platform/env.h"

namespace vantrel {

namespace {

// The XDG rules: a relative value is invalid and ignored; then the home folder's default.
std::optional<std::filesystem::path> xdg_root(const char* variable, const char* home_default) {
    // Example: XDG_DATA_HOME=data is relative and skipped, so with HOME=/home/u the result is
    // /home/u/.local/share; with neither usable the result is absent.
    if (auto xdg = env_text(variable); xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
    if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / home_default;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_root() {
    // A set but unreadable LOCALAPPDATA gives nothing rather than falling back to the XDG data
    // home.
    if (env_present("LOCALAPPDATA")) {
        auto value = env_text("LOCALAPPDATA");
        if (!value) return std::nullopt;
        return std::filesystem::path(*value);
    }
    return user_data_root();
}

std::optional<std::filesystem::path> user_data_root() { return xdg_root("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> user_cache_root() { return xdg_root("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> user_runtime_root() {
    // There is no HOME fallback here: only an absolute XDG_RUNTIME_DIR counts.
    if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
        return std::filesystem::path(*runtime);
    return std::nullopt;
}

std::optional<std::filesystem::path> user_state_root() { return xdg_root("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> user_config_root() { return xdg_root("XDG_CONFIG_HOME", ".config"); }

}  // namespace vantrel
