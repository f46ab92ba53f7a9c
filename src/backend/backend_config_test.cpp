/*
 * Checks the port parser against accepted and refused texts, and the key folder's fallback from
 * the configuration home to HOME/.config.
 */
#include "backend/backend_config.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(BackendConfig, PortIsADecimalFrom1To65535) {
    // Blanks, a minus sign, letters and more than five digits are refused even where the number
    // itself would fit.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"8752", 8752}, {"+8752", 8752}, {"1", 1}, {"65535", 65535}, {"0", std::nullopt},
        {"65536", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
        {" 8752", std::nullopt}, {"8752 ", std::nullopt}, {"87a2", std::nullopt}, {"000008752", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_port(text), want) << '"' << text << '"';
}

TEST(BackendConfig, KeyFolderLivesInTheConfigurationHome) {
    using P = std::filesystem::path;
#ifdef _WIN32
    const std::string config = "C:\\x\\config", home = "C:\\Users\\u";
#else
    const std::string config = "/x/config", home = "/home/u";
#endif
    EXPECT_EQ(key_folder_from(config, home), P(config) / "vantrel" / "keys");
    EXPECT_EQ(key_folder_from("relative", home), P(home) / ".config" / "vantrel" / "keys");
    EXPECT_EQ(key_folder_from(std::nullopt, home), P(home) / ".config" / "vantrel" / "keys");
    EXPECT_EQ(key_folder_from(std::nullopt, std::nullopt), std::nullopt);
    // An empty XDG_CONFIG_HOME is not absolute, and a relative HOME cannot stand in for it, so no
    // folder results.
    EXPECT_EQ(key_folder_from("", "relative"), std::nullopt);
}

}  // namespace
}  // namespace vantrel
