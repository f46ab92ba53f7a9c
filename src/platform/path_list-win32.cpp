#include "platform/path_list.h"

#include <utility>

namespace vantrel {

// A double quote toggles a quoted stretch and is dropped; ';' ends an entry outside one.
std::vector<std::string> split_path_list(std::string_view value) {
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (const char c : value) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            entries.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(std::move(current));
    return entries;
}

// An entry that holds a ';' is quoted whole, so that it stays one entry.
std::string join_path_list(const std::vector<std::string>& entries) {
    std::string value;
    for (const auto& entry : entries) {
        if (&entry != &entries.front()) value += ';';
        if (entry.find(';') != std::string::npos) value += '"' + entry + '"';
        else value += entry;
    }
    return value;
}

}  // namespace vantrel
