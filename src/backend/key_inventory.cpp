#include "backend/key_inventory.h"

#include <algorithm>

#include "backend/backend_config.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

constexpr std::string_view KEY_SUFFIX = ".key";

void read_key_file(FileSystem& files, const std::filesystem::path& path, KeyInventory& inventory) {
    KeyFile file;
    file.name = path_text(path.filename());
    const auto status = files.status(path);
    if (!status || status->kind != FileKind::Regular) {
        inventory.problems.push_back(file.name + " in the key folder is not a regular file, so it holds no key");
        inventory.files.push_back(std::move(file));
        return;
    }
    file.modified = status->modified;
    if (status->size > KEY_FILE_LIMIT) {
        inventory.problems.push_back(file.name + " is too large to hold a key");
    } else if (auto content = read_whole_file(path, files); !content) {
        inventory.problems.push_back(file.name + " cannot be read: " + os_error_text(content.error()));
    } else if (auto key = trimmed(*content); key.empty()) {
        inventory.problems.push_back(file.name + " is empty");
    } else if (!is_usable_key(key)) {
        inventory.problems.push_back(file.name + " holds more than a key (a key is one line of visible characters)");
    } else {
        file.usable = true;
        file.key = std::string(key);
        using std::filesystem::perms;
        const auto shared = perms::group_read | perms::others_read;
        if ((status->permissions & shared) != perms::none)
            inventory.problems.push_back(file.name +
                                         " can be read by other users of this computer — run chmod 600 on it");
    }
    inventory.files.push_back(std::move(file));
}

void read_key_folder(const std::filesystem::path& folder, KeyInventory& inventory) {
    FileSystem& files = system_file_system();
    auto entries = files.list_folder(folder);
    if (!entries) {
        // No folder yet is the normal state of a computer where no key was stored.
        if (!is_not_found_error(entries.error()))
            inventory.problems.push_back("the key folder " + path_text(folder) +
                                         " cannot be read: " + os_error_text(entries.error()));
        return;
    }
    for (const auto& entry : *entries) {
        const auto name = path_bytes(entry.name);
        if (name.size() > KEY_SUFFIX.size() && name.ends_with(KEY_SUFFIX)) read_key_file(files, folder / entry.name, inventory);
    }
    std::sort(inventory.files.begin(), inventory.files.end(),
              [](const KeyFile& a, const KeyFile& b) { return a.name < b.name; });
}

}  // namespace

bool is_usable_key(std::string_view key) {
    if (key.empty()) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

KeyInventory take_key_inventory(const std::optional<std::string>& environment_value,
                                const std::optional<std::filesystem::path>& folder) {
    KeyInventory inventory;
    inventory.folder = folder;
    bool environment_usable = false;
    if (environment_value) {
        auto value = trimmed(*environment_value);
        inventory.environment_set = !value.empty();
        environment_usable = is_usable_key(value);
        if (inventory.environment_set && !environment_usable)
            inventory.problems.push_back(std::string(KEY_ENVIRONMENT_VARIABLE) +
                                         " holds more than a key (a key is one line of visible characters)");
        if (environment_usable) {
            inventory.source = KeyInventory::Source::Environment;
            inventory.key = std::string(value);
        }
    }
    if (folder) read_key_folder(*folder, inventory);
    else inventory.problems.push_back("no configuration folder is known (HOME is not set), so no stored key is read");

    if (!environment_usable) {
        for (std::size_t i = 0; i < inventory.files.size(); ++i) {
            const auto& file = inventory.files[i];
            if (!file.usable) continue;
            // Later names win ties, so the choice does not depend on the folder's listing order.
            if (inventory.source == KeyInventory::Source::None ||
                file.modified >= inventory.files[inventory.file_in_use].modified) {
                inventory.source = KeyInventory::Source::File;
                inventory.file_in_use = i;
            }
        }
        if (inventory.source == KeyInventory::Source::File) inventory.key = inventory.files[inventory.file_in_use].key;
    }
    return inventory;
}

}  // namespace vantrel
