// Per-user folders that the program keeps its own files in. Reads the environment anew at each
// call; creates nothing. Safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel {

// The user's local application-data root: LOCALAPPDATA when it is set (absent when its value is
// not valid UTF-8); otherwise the XDG data home ($XDG_DATA_HOME when absolute, else
// ~/.local/share). Absent when none of these can be worked out.
std::optional<std::filesystem::path> local_app_data_root();

// The XDG data home ($XDG_DATA_HOME when absolute, else ~/.local/share), where per-application
// data folders live; absent without either variable.
std::optional<std::filesystem::path> user_data_root();

// The XDG cache home ($XDG_CACHE_HOME when absolute, else ~/.cache); absent without either.
std::optional<std::filesystem::path> user_cache_root();

// The user's runtime folder ($XDG_RUNTIME_DIR when absolute), which the session makes for the
// user alone; absent without it.
std::optional<std::filesystem::path> user_runtime_root();

// The XDG state home ($XDG_STATE_HOME when absolute, else ~/.local/state); absent without either.
std::optional<std::filesystem::path> user_state_root();

// The XDG configuration home ($XDG_CONFIG_HOME when absolute, else ~/.config); absent without
// either.
std::optional<std::filesystem::path> user_config_root();

}  // namespace vantrel
