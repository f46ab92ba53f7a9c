/*
 * Splits a PATH value at each ':' and joins entries with ':', unquoted, so joining the split
 * entries gives the value back.
 */
#include "platform/path_list.h"

namespace vantrel {

std::vector<std::string> split_path_list(std::string_view value) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const auto colon = value.find(':', start);
        // At the last entry colon is npos, so substr takes the rest.
        entries.emplace_back(value.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return entries;
}

std::string join_path_list(const std::vector<std::string>& entries) {
    std::string value;
    for (const auto& entry : entries) {
        if (&entry != &entries.front()) value += ':';
        value += entry;
    }
    return value;
}

}  // namespace vantrel
