// Forms of text that the bridge's messages and log lines show: the debug form of a text (quoted,
// with backslash escapes) and of a list of texts, a text made one line, a prefix counted in
// characters, a text cut to a number of bytes with a visible mark, and a duration in seconds with
// one decimal.
// Pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The text in double quotes; backslash and double quote escaped, tab, CR, LF and NUL as \t \r \n
// \0, other non-printable characters as \u{hex}. Ill-formed UTF-8 is taken as U+FFFD.
std::string debug_quoted(std::string_view text);

// ["a", "b"]: each element in its debug form, separated by a comma and a blank.
std::string debug_list(const std::vector<std::string>& items);

// A caller's text as a log line shows it: as it stands when it holds no control character (the
// usual name, path or id reads as itself), else in its debug form, quoted, so that what it
// carries shows as escapes between clear bounds.
std::string plain_or_quoted(std::string_view text);

// The text as one line: tab, CR, LF and NUL written as \t \r \n \0, the other C0 and C1 controls
// (NEL among them), DEL and the line and paragraph separators as \u{hex}; every other byte,
// backslashes and ill-formed UTF-8 included, as it stands. For a log whose every line is one
// entry: no text an entry carries can start a line that reads as an entry of its own.
std::string one_line_escaped(std::string_view text);

// The first `count` characters (code points) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, std::size_t count);

// What stands where a text was cut short.
inline constexpr std::string_view CUT_MARK = "…[cut]";

// The text itself when it holds at most `max_bytes` bytes; else its first bytes up to a
// character boundary, at most `max_bytes` of them, followed by CUT_MARK.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// "1.2" for 1,234 ms: seconds rounded to one decimal, without a unit.
std::string seconds_one_decimal(std::chrono::nanoseconds duration);

}  // namespace vantrel
