/*
 * Resolves per-user base folders on Windows: an absolute XDG override wins, then LOCALAPPDATA or
 * APPDATA, then the shell's known folders.
 */
#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/env.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<std::filesystem::path> result;
    // KF_FLAG_DONT_VERIFY returns the path without checking that it exists; an empty path counts
    // as none, and CoTaskMemFree takes the null of a failed call.
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path && *path)
        result = std::filesystem::path(path);
    CoTaskMemFree(path);
    return result;
}

// An environment value that overrides the folder, as on POSIX: an absolute UTF-8 path.
std::optional<std::filesystem::path> from_env(const char* variable) {
    auto value = env_text(variable);
    if (!value || value->empty()) return std::nullopt;
    std::filesystem::path path(to_wide(*value));
    // On Windows a path needs a root name to be absolute: C:\data passes, /data and \data do not.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_root() {
    if (env_present("LOCALAPPDATA")) {
        auto value = env_text("LOCALAPPDATA");
        if (!value) return std::nullopt;
        // The value is UTF-8 from env_text and is widened for the wide-character path.
        return std::filesystem::path(to_wide(*value));
    }
    return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> user_data_root() {
    if (auto path = from_env("XDG_DATA_HOME")) return path;
    return local_app_data_root();
}

std::optional<std::filesystem::path> user_cache_root() {
    if (auto path = from_env("XDG_CACHE_HOME")) return path;
    return local_app_data_root();
}

std::optional<std::filesystem::path> user_runtime_root() { return from_env("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> user_state_root() {
    if (auto path = from_env("XDG_STATE_HOME")) return path;
    return local_app_data_root();
}

std::optional<std::filesystem::path> user_config_root() {
    // Only configuration falls back to the roaming folder, from APPDATA or the shell, rather than
    // to the local one.
    if (auto path = from_env("XDG_CONFIG_HOME")) return path;
    if (auto path = from_env("APPDATA")) return path;
    return known_folder(FOLDERID_RoamingAppData);
}

}  // namespace vantrel
