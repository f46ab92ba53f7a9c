// The local backend's settings, all from its environment (the program that starts it sets the
// first two, program/backend_contract.h): QV_BACKEND_PORT, QV_LOCAL_DATABASE_URL, BRIDGE_JWKS_URL (whose text before "/api/"
// is the hosted service's API base, asked when a key check is requested), QV_MCP_KEY (an
// AI-tools key given in the environment) and the user's configuration folder (XDG_CONFIG_HOME,
// else ~/.config), whose vantrel/keys folder holds stored keys. Read once at start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "program/backend_contract.h"

namespace vantrel {

inline constexpr const char* KEY_ENVIRONMENT_VARIABLE = "QV_MCP_KEY";

struct BackendConfig {
    std::uint16_t port = SIDECAR_PORT;
    // Absent when QV_LOCAL_DATABASE_URL is unset or empty: the backend serves without a database.
    std::optional<std::string> database_url;
    std::string hosted_api_base;
    // The folder of stored keys; absent when no configuration folder can be worked out.
    std::optional<std::filesystem::path> key_folder;
    // QV_MCP_KEY's value (absent when unset).
    std::optional<std::string> key_environment;
};

// The settings, or why the backend cannot start ("QV_BACKEND_PORT must be ...").
std::expected<BackendConfig, std::string> backend_config_from_environment();

// A port from 1 to 65535 in decimal (an optional leading "+", nothing but digits).
std::optional<std::uint16_t> parse_port(std::string_view text);

// `vantrel/keys` in the configuration home: XDG_CONFIG_HOME when absolute, else HOME/.config;
// absent when neither gives an absolute folder.
std::optional<std::filesystem::path> key_folder_from(const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& home);

}  // namespace vantrel
