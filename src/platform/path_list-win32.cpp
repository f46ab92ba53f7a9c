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

}  // namespace vantrel
