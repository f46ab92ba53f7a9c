/*
 * Builds the backend's settings from its environment: the port is parsed strictly and a bad one
 * stops the start with a message, the database URL is kept only when set and not empty, and the
 * key folder is worked out from XDG_CONFIG_HOME, else HOME.
 */
#include "backend/backend_config.h"

#include "platform/env.h"
#include "program/hosted_service.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The "+" is dropped before the length check, so "+8752" gives 8752 while a lone "+" becomes
    // empty and is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Five digits at most keeps the sum far inside unsigned before the range check; "000008752" is
    // nine characters and refused although its value fits.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // "0" and "65536" both pass the digit loop and are refused here.
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::filesystem::path> key_folder_from(const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& home) {
    std::filesystem::path root;
    // A relative XDG_CONFIG_HOME is passed over for HOME: "relative" with "/home/u" gives
    // /home/u/.config/vantrel/keys.
    if (xdg_config_home && path_from_utf8(*xdg_config_home).is_absolute()) {
        root = path_from_utf8(*xdg_config_home);
    } else if (home && path_from_utf8(*home).is_absolute()) {
        root = path_from_utf8(*home) / ".config";
    } else {
        return std::nullopt;
    }
    return root / "vantrel" / "keys";
}

std::expected<BackendConfig, std::string> backend_config_from_environment() {
    BackendConfig config;
    if (auto port = env_os_text(BACKEND_PORT_VARIABLE)) {
        auto parsed = parse_port(*port);
        if (!parsed)
            return std::unexpected(std::string(BACKEND_PORT_VARIABLE) +
                                   " must be a port number from 1 to 65535, not " + debug_quoted(*port));
        config.port = *parsed;
    }
    if (auto url = env_text(DATABASE_URL_VARIABLE); url && !url->empty()) config.database_url = std::move(*url);
    config.hosted_api_base = default_api_base();
    config.key_folder = key_folder_from(env_text("XDG_CONFIG_HOME"), env_text("HOME"));
    config.key_environment = env_text(KEY_ENVIRONMENT_VARIABLE);
    return config;
}

}  // namespace vantrel
