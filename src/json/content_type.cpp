// The JSON content-type test that guards every JSON body: a media type of type "application"
// whose subtype is "json" or ends in the suffix "+json". Parameters (charset and others) are
// checked for form only.
#include <string_view>

#include "json/records.h"
#include "text/ascii.h"

namespace vantrel {

namespace {

// A token is the longest run of letters, digits and the listed punctuation. A space, "/", ";", "="
// or '"' ends it.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void skip_ows() {
        while (!done() && (peek() == ' ' || peek() == '\t')) ++i_;
    }
    bool eat(char c) {
        if (done() || peek() != c) return false;
        ++i_;
        return true;
    }
    // Returns the run of token characters at the cursor, which may be empty. Callers treat an
    // empty result as a missing type, subtype, parameter name or value.
    std::string_view token() {
        const std::size_t start = i_;
        while (!done() && is_tchar(peek())) ++i_;
        return s_.substr(start, i_ - start);
    }
    // A backslash consumes the byte after it, so an escaped '"' does not close the string. Returns
    // false if the text ends first, as in "\"x" or in a string ending in a lone backslash.
    bool quoted_string() {
        if (!eat('"')) return false;
        while (!done()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (done()) return false;
                ++i_;
            }
        }
        return false;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// The whole header's syntax is checked before any name is compared. So "application/json; charset"
// fails at its parameter even though its type is right.
bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    if (!is_visible_ascii(*content_type)) return false;
    Cursor in(*content_type);
    in.skip_ows();
    const std::string_view type = in.token();
    // Tokens must touch the "/". In "application /json" the type token stops at the space, so
    // eat('/') fails.
    if (type.empty() || !in.eat('/')) return false;
    const std::string_view full_subtype = in.token();
    if (full_subtype.empty()) return false;
    in.skip_ows();
    while (!in.done()) {
        if (!in.eat(';')) return false;
        in.skip_ows();
        // Empty parameters, such as in "; ;" or a trailing ";", are skipped rather than refused.
        if (in.done() || in.peek() == ';') continue;
        if (in.token().empty() || !in.eat('=')) return false;
        if (!in.done() && in.peek() == '"') {
            if (!in.quoted_string()) return false;
        } else if (in.token().empty()) {
            return false;
        }
        in.skip_ows();
    }
    if (!ascii_equals_ignoring_case(type, "application")) return false;
    // With no "+", substr(0, npos) is the whole subtype. For "problem+json", plus is 7, the prefix
    // is "problem" and the suffix "json" accepts it. For "json+xml+", the suffix is empty and the
    // prefix "json+xml" is not "json", so it is refused.
    const std::size_t plus = full_subtype.rfind('+');
    const std::string_view subtype = full_subtype.substr(0, plus);
    if (ascii_equals_ignoring_case(subtype, "json")) return true;
    return plus != std::string_view::npos && ascii_equals_ignoring_case(full_subtype.substr(plus + 1), "json");
}

}  // namespace vantrel
