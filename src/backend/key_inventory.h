// Where the user's AI-tools key for Vantrel is kept on this computer: in the environment
// (QV_MCP_KEY) or in key files (`*.key`, one key each) in the key folder under the user's
// configuration folder. The key in use is the environment's when it holds a usable key, else that
// of the most recently changed usable file. Problems found on the way (a file that cannot be read,
// is empty, holds more than a key, or can be read by other users) are described in texts that
// name the file, never the key. Reads the files anew at each call; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// A key file larger than this holds no key.
inline constexpr std::uintmax_t KEY_FILE_LIMIT = 16 * 1024;

struct KeyFile {
    std::string name;  // the file name in the key folder
    std::filesystem::file_time_type modified;
    bool usable = false;
    std::string key;  // empty unless usable
};

struct KeyInventory {
    enum class Source { None, Environment, File };

    std::optional<std::filesystem::path> folder;
    bool environment_set = false;  // the variable holds something other than white space
    std::vector<KeyFile> files;    // in name order
    std::vector<std::string> problems;
    Source source = Source::None;
    std::size_t file_in_use = 0;  // index into files when source is File
    std::string key;              // the key in use; empty when none

    bool has_key() const { return source != Source::None; }
};

// `environment_value`: the variable's value (absent when unset); `folder`: the key folder
// (absent when no configuration folder is known).
KeyInventory take_key_inventory(const std::optional<std::string>& environment_value,
                                const std::optional<std::filesystem::path>& folder);

// One line of visible ASCII without blanks: what an Authorization header can carry.
bool is_usable_key(std::string_view key);

}  // namespace vantrel
