// The test that decides whether a line of text might hold a secret (a password, a token, an API
// key, credentials), and the filter built on it for texts that leave this computer: the log
// tails and free texts of incident reports, and the lines of the sidecar log that the bridge
// hands out without a token. The test is broad on purpose: any mention of a key word, any long
// run that looks like encoded key material, any credentials in a URL, and a set of published
// token formats are enough, so ordinary lines that merely talk about tokens are caught too.
// Plain byte scans over ASCII classes (a byte of a multi-byte character is in none of them); no
// pattern engine and no state. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel {

// One line of text (without its line break). Allocates nothing.
bool looks_like_secret(std::string_view line);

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
