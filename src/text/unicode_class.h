// Unicode character classes and case mapping that need the character database: ICU on POSIX,
// Windows' own tables (GetStringTypeW, LCMapStringEx) there. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Whether the character shows a glyph of its own: not a control, format, private-use,
// unassigned or surrogate code point, not a separator other than the plain blank, and not a
// mark that combines with the character before it.
bool unicode_printable(char32_t c);

// Full lowercasing of UTF-8 text independent of the user's locale (so "I" never becomes a
// dotless i); ill-formed bytes become U+FFFD. Where the system cannot map, the text unchanged.
std::string unicode_lower(std::string_view utf8);

}  // namespace vantrel
