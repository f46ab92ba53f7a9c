/*
 * Cuts a text into views of its lines; the views point into the caller's text, which must outlive
 * them.
 */
#include "local/text_lines.h"

namespace vantrel {

std::vector<std::string_view> collect_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t feed = text.find('\n', pos);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::size_t end = feed;
        // Only one carriage return goes: "a\r\r\n" gives "a\r".
        if (end > pos && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(pos, end - pos));
        pos = feed + 1;
    }
    return lines;
}

}  // namespace vantrel
