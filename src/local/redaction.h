// The test that decides whether a line of text might hold a secret (a password, a token, an API
// key, credentials), and the filter built on it for texts that leave this computer: the log
// tails and free texts of incident reports, and the lines of the sidecar log that the bridge
// hands out without a token. The test is broad on purpose: a false alarm costs a log line, a miss
// a secret. Any mention of a key word, a value given to a name that says it is secret ("pwd=",
// "pass:", "Cookie:", "session="), any long run that looks like encoded key material, anything
// before the host of a URL but a plain user name, a password on a database or ssh client's
// command line, Basic credentials, and a set of published token formats are enough, so ordinary
// lines that merely talk about tokens are caught too. A secret may also go
// on past its line: onto the next one (see carries_secret_onward), or through a block of lines
// that it opens (a PEM private key, a YAML block scalar, a bracketed list; see SecretLineFacts).
// Plain byte scans over ASCII classes (a byte of a multi-byte character is in none of them); no
// pattern engine and no state. Safe on any thread.
#pragma once

#include <cstddef>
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
// at a time: a value that runs over further lines is followed from line to line while each ends
// in a backslash, and through the blocks below (a quoted value left open, a YAML value).
bool carries_secret_onward(std::string_view line);

// The blocks of lines that a line's secret takes with it:
// - Armour: a PEM private key, from its "-----BEGIN … PRIVATE KEY" line to the line that holds
//   "-----END", every line between whatever it holds;
// - Indented: a line that looks like a secret and gives its key a YAML block scalar ("password:
//   |", "api_token: >-", "password: !!binary |"), or a key that looks like a secret its plain
//   value ("password: hunter", which YAML carries on over lines indented deeper), and the lines
//   after it that are blank or indented deeper than it;
// - Nested: a line that looks like a secret and ends in its key's colon ("passwords:", also with
//   an anchor, a tag or a comment after it: "password: &pw", "passwords: # rotated"), whose value
//   is the YAML list or mapping below it: the lines after it that are blank, indented deeper, or
//   items of a list ("- one") at its own indentation, as YAML lets a list stand;
// - Brackets: a line that looks like a secret, leaves brackets open and ends in a bracket or a
//   comma ("PASSWORD = (", "\"passwords\": [", "PASSWORDS = (\"a\","), and the lines after it up to
//   the one that closes them (brackets inside quotes do not count);
// - Quoted: a line that looks like a secret and opens a quoted value that it does not close
//   ("password = \"first half"), and the lines after it up to the one that closes the quote.
// The blocks that indentation bounds (Indented, Nested) go on until a line ends them, however
// many lines they take: a reader of a window of lines looks back past any run of lines that such
// a block could hold (each is blank, indented or a list item; see ends_every_indented_block).
// The others take at most SECRET_BLOCK_MAX_LINES lines after their own, closed or not, so that
// one left open by a line cut short does not hide the rest of a log; a reader of a window of
// lines that looks at that many lines before the window sees every such block that reaches into
// it.
enum class SecretBlock { None, Armour, Indented, Nested, Brackets, Quoted };
inline constexpr std::size_t SECRET_BLOCK_MAX_LINES = 100;

// What the secret filter needs to know of one line: small, so that a reader going backwards keeps
// it for the lines it has passed rather than the lines themselves.
struct SecretLineFacts {
    bool secret = false;          // looks_like_secret
    bool carries_onward = false;  // carries_secret_onward
    SecretBlock opens = SecretBlock::None;
    bool blank = false;           // blanks at most
    std::size_t indent = 0;       // blanks before its first other byte
    bool list_item = false;       // a YAML list item: "-" and a blank, or "-" alone, after them
    int depth = 0;                // brackets opened less those closed, outside quotes
    bool armour_end = false;      // holds "-----END"
    char quote = 0;               // of a Quoted block: the quote it leaves open
    bool odd_double_quotes = false;  // holds an odd number of unescaped '"'
    bool odd_single_quotes = false;  // and of '\''
};

SecretLineFacts secret_line_facts(std::string_view line);

// Of a line's facts only its place among indented blocks (blank, indent, list_item), the rest
// left as for a line that holds nothing: enough for IndentedBlockEnds, and cheap, for a line
// whose own blocks could reach no line that matters to the reader.
SecretLineFacts secret_line_shape(std::string_view line);

// Whether no Indented or Nested block that a line before this one opens goes on past it: it is
// neither blank, nor indented, nor a list item.
bool ends_every_indented_block(const SecretLineFacts& line);

// Follows what a line takes with it through the lines after it, one at a time, in file order:
// the next line when the line carries its secret onward, and the lines of a block it opens.
class SecretBlockWalk {
public:
    explicit SecretBlockWalk(const SecretLineFacts& line);

    // Whether the next line goes with it; once false, every later line stays too.
    bool takes(const SecretLineFacts& next);

private:
    SecretBlock block_;
    bool onward_;
    std::size_t floor_;  // of an Indented or Nested block: a line at this level or below ends it
    int depth_;
    char quote_;
    std::size_t taken_ = 0;
    bool done_ = false;
};

// For a reader that goes backwards through lines: how many of the lines after a line its Indented
// or Nested block takes, however many, from the nearest line passed at each level of indentation
// (as many as there are levels, not lines). Not for other blocks.
class IndentedBlockEnds {
public:
    // How many of the lines passed, nearest first, the line just before them takes with it: its
    // Indented or Nested block, or the next line alone when it carries its secret onward and that
    // line is not in its block.
    std::size_t taken_by(const SecretLineFacts& line) const;

    // The most that any Indented or Nested block a line of this shape could open would take:
    // such a block ends at the first line at its floor or below, and no floor lies below the
    // line's own level.
    std::size_t most_taken_by(const SecretLineFacts& shape) const;

    // The line is passed: it is now the nearest one.
    void pass(const SecretLineFacts& line);

private:
    std::size_t taken_above(std::size_t floor) const;

    struct Mark {
        std::size_t level;
        std::size_t passed;  // how many lines were passed with it
    };
    std::vector<Mark> marks_;  // levels rising from the first to the last, the nearest last
    std::size_t passed_ = 0;
};

// Leaves out of the lines (in file order, oldest first) every one that looks like a secret, and
// every one that a line before it (left out or not) takes with it (SecretBlockWalk). The first
// `context` lines are there only for what they take with them, and are left out themselves; with
// `unknown_before`, what stood before the first line could not be looked at, and is taken for a
// block that reaches as far as any could: the first SECRET_BLOCK_MAX_LINES lines, and every line
// before the first that ends every indented block. Readers that go backwards use the same facts.
void erase_secret_lines(std::vector<std::string_view>& lines, std::size_t context = 0, bool unknown_before = false);

// Whether any line of the text (as collect_lines, text_lines.h, cuts it) looks like a secret.
bool any_line_looks_like_secret(std::string_view text);

// The fixed text that takes the place of a redacted value.
inline constexpr std::string_view REDACTED = "[redacted]";

// The text unchanged, or REDACTED when any of its lines looks like a secret.
std::string redact_secret_text(std::string_view text);

// Every text inside the value (member values and array elements, at any depth) through
// redact_secret_text; member names are kept.
void redact_secret_texts(nlohmann::json& value);

}  // namespace vantrel
