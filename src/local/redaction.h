// The test that decides whether a line of text might hold a secret (a password, a token, an API
// key, credentials), and the filter built on it for texts that leave this computer: the log
// tails and free texts of incident reports, and the lines of the sidecar log that the bridge
// hands out without a token. The test is broad on purpose: a false alarm costs a log line, a miss
// a secret. Any mention of a key word, a value given to a name that says it is secret ("pwd=",
// "pass:", "Cookie:", "session="), any long run that looks like encoded key material, anything
// before the host of a URL but a plain user name, and a set of published token formats are
// enough, so ordinary lines that merely talk about tokens are caught too. A secret may also go
// on past its line (see carries_secret_onward). Plain byte scans over ASCII classes (a byte of a
// multi-byte character is in none of them); no pattern engine and no state. Safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel {

// One line of text (without its line break). Allocates nothing.
bool looks_like_secret(std::string_view line);

// Whether the line after this one is to be left out with it, as the rest of a secret: this line
// ends in a backslash (a continued line, whatever it holds), or it looks like a secret and leaves
// its value open: it ends in "=", ":" or "=>" (the value is on the next line), holds an unclosed
// double or single quote, or ends in a key word ("Authorization: Bearer"). One line is carried
// at a time: a value that runs over further lines is followed only from line to line, each
// ending in a backslash.
bool carries_secret_onward(std::string_view line);

// Leaves out of the lines (in file order, oldest first) every one that looks like a secret, and
// every one whose line before (left out or not) carries a secret onward to it. Readers that go
// backwards use the same two tests: a line is left out when it looks like a secret or the line
// before it carries onward.
void erase_secret_lines(std::vector<std::string_view>& lines);

// Whether any line of the text (as collect_lines cuts it) looks like a secret.
bool any_line_looks_like_secret(std::string_view text);

// The fixed text that takes the place of a redacted value.
inline constexpr std::string_view REDACTED = "[redacted]";

// The text unchanged, or REDACTED when any of its lines looks like a secret.
std::string redact_secret_text(std::string_view text);

// Every text inside the value (member values and array elements, at any depth) through
// redact_secret_text; member names are kept.
void redact_secret_texts(nlohmann::json& value);

}  // namespace vantrel
