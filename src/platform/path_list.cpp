/*
 * Keeps the absolute entries of a PATH value, in order, both as the folders searched for programs
 * and as the PATH passed to a child.
 */
#include "platform/path_list.h"

#include <filesystem>

namespace vantrel {

namespace {

bool is_search_folder(const std::string& entry) { return std::filesystem::path(entry).is_absolute(); }

}  // namespace

std::vector<std::string> program_search_folders(std::string_view value) {
    std::vector<std::string> folders;
    for (auto& entry : split_path_list(value))
        if (is_search_folder(entry)) folders.push_back(std::move(entry));
    return folders;
}

std::optional<std::string> child_path_value(std::string_view value) {
    const auto entries = split_path_list(value);
    const auto folders = program_search_folders(value);
    // Equal counts mean nothing was dropped, so the value is returned untouched, with its quoting
    // and spelling kept.
    if (folders.size() == entries.size()) return std::string(value);
    if (folders.empty()) return std::nullopt;
    return join_path_list(folders);
}

}  // namespace vantrel
