#include "local/redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "local/text_lines.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace vantrel {

namespace {

using Class = bool (*)(unsigned char);

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(unsigned char c) { return is_digit(c) || is_upper(c) || is_lower(c); }
bool is_word(unsigned char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_token(unsigned char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
bool is_hex(unsigned char c) { return hex_digit_value(static_cast<char>(c)) >= 0; }
bool is_lower_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_upper_or_digit(unsigned char c) { return is_upper(c) || is_digit(c); }
bool is_lower_or_digit(unsigned char c) { return is_lower(c) || is_digit(c); }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

unsigned char at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the run of `in` bytes that starts at `from`.
std::size_t run_forward(std::string_view s, std::size_t from, Class in) {
    std::size_t end = from;
    while (end < s.size() && in(at(s, end))) ++end;
    return end - from;
}

// Length of the run of `in` bytes that ends just before `end`.
std::size_t run_backward(std::string_view s, std::size_t end, Class in) {
    std::size_t start = end;
    while (start > 0 && in(at(s, start - 1))) --start;
    return end - start;
}

bool word_start(std::string_view s, std::size_t i) { return i == 0 || !is_word(at(s, i - 1)); }

struct TokenForm {
    std::string_view prefix;
    std::size_t min_run;
    Class run;
};

// OpenAI secret keys, GitHub classic and OAuth tokens, GitHub fine-grained tokens, Slack bot
// and user tokens, AWS long-term access key ids.
constexpr std::array<TokenForm, 7> KNOWN_FORMS{{
    {"sk-", 16, is_word},
    {"ghp_", 8, is_word},
    {"gho_", 8, is_word},
    {"github_pat_", 8, is_word},
    {"xoxb-", 8, is_word},
    {"xoxp-", 8, is_word},
    {"AKIA", 16, is_upper_or_digit},
}};

// A wallet's recovery words are its private key: "mnemonic", "seed phrase" in its spellings.
constexpr std::array<std::string_view, 19> KEY_WORDS{
    "password",   "passwd",      "token",       "secret",      "apikey",      "api_key",    "api-key",
    "authorization", "bearer",   "passphrase",  "credential",  "private_key", "private-key", "privatekey",
    "mnemonic",   "seed phrase", "seed_phrase", "seed-phrase", "seedphrase",
};

// Which bytes begin one of the given prefixes: most positions of a line are passed over by one
// table look-up.
template <std::size_t N>
constexpr std::array<bool, 256> first_bytes(const std::array<TokenForm, N>& forms) {
    std::array<bool, 256> table{};
    for (const TokenForm& form : forms) table[static_cast<unsigned char>(form.prefix[0])] = true;
    return table;
}

bool form_at(std::string_view s, std::size_t i, const TokenForm& form) {
    return s.substr(i).starts_with(form.prefix) && run_forward(s, i + form.prefix.size(), form.run) >= form.min_run;
}

// The compact form of a JSON Web Token: "eyJ", at least 10 word bytes, then a full stop.
bool signed_token_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("eyJ")) return false;
    const std::size_t run = run_forward(s, i + 3, is_word);
    const std::size_t after = i + 3 + run;
    return run >= 10 && after < s.size() && s[after] == '.';
}

bool token_shapes(std::string_view s) {
    static constexpr auto starts = first_bytes(KNOWN_FORMS);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 'e' && signed_token_at(s, i)) return true;
        if (!starts[at(s, i)] || !word_start(s, i)) continue;
        for (const TokenForm& form : KNOWN_FORMS) {
            if (form_at(s, i, form)) return true;
        }
    }
    return false;
}

// One maximal run of token bytes: 40 hex digits in a row, or 40 bytes of mixed case and digits
// with a piece of 20 or more between slashes (a path of short segments is not key material).
bool long_run_matches(std::string_view run) {
    std::size_t hex = 0, piece = 0, longest_piece = 0;
    bool upper = false, lower = false, digit = false;
    for (unsigned char c : run) {
        hex = is_hex(c) ? hex + 1 : 0;
        if (hex >= 40) return true;
        upper |= is_upper(c);
        lower |= is_lower(c);
        digit |= is_digit(c);
        piece = c == '/' ? 0 : piece + 1;
        if (piece > longest_piece) longest_piece = piece;
    }
    return run.size() >= 40 && upper && lower && digit && longest_piece >= 20;
}

bool long_runs(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_token(at(s, i))) {
            ++i;
            continue;
        }
        const std::size_t length = run_forward(s, i, is_token);
        if (long_run_matches(s.substr(i, length))) return true;
        i += length;
    }
    return false;
}

// Whether `word` (lower case) stands at `i` with ASCII letters compared without case.
bool folded_at(std::string_view s, std::size_t i, std::string_view word) {
    if (s.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (ascii_lower(s[i + k]) != word[k]) return false;
    }
    return true;
}

// Where the first key word found ends (npos for none): the same answer as searching a
// lower-cased copy for each key word, in one pass and no copy.
std::size_t key_word_end(std::string_view s) {
    static constexpr auto starts = [] {
        std::array<bool, 256> table{};
        for (std::string_view word : KEY_WORDS) table[static_cast<unsigned char>(word[0])] = true;
        return table;
    }();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = ascii_lower(s[i]);
        if (!starts[static_cast<unsigned char>(c)]) continue;
        for (std::string_view word : KEY_WORDS) {
            if (word[0] == c && folded_at(s, i, word)) return i + word.size();
        }
    }
    return std::string_view::npos;
}

bool key_words(std::string_view s) { return key_word_end(s) != std::string_view::npos; }

// A user name as people and services choose them ("git", "vantrel", "deploy-2"): short, lower
// case, few digits. Anything else before the host is taken for a token sent as the user name.
bool plain_user_name(std::string_view user) {
    if (user.empty() || user.size() > 20 || !is_lower(at(user, 0))) return false;
    std::size_t digits = 0;
    for (unsigned char c : user) {
        if (!is_lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
        digits += is_digit(c) ? 1 : 0;
    }
    return digits <= 4;
}

// Credentials before the host of a URL: a user name and a password (a colon before the
// authority's last "@"), a token given as the user name, or a password holding a slash (a colon
// before the first slash and an "@" after it, within the URL).
bool url_credentials(std::string_view s) {
    for (std::size_t scheme = s.find("://"); scheme != std::string_view::npos; scheme = s.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(s.find_first_of("'/ \"", start), s.size());
        const std::string_view authority = s.substr(start, end - start);
        const std::size_t at_sign = authority.rfind('@');
        if (at_sign != std::string_view::npos) {
            const std::string_view user = authority.substr(0, at_sign);
            if (user.find(':') != std::string_view::npos || !plain_user_name(user)) return true;
        }
        const std::size_t word_end = std::min(s.find_first_of("' \"", start), s.size());
        const std::size_t colon = authority.find(':');
        if (end < word_end && colon != std::string_view::npos &&
            s.substr(start + colon, word_end - start - colon).find('@') != std::string_view::npos)
            return true;
    }
    return false;
}

// ---- Values given to a name that says they are secret ----

// Names, or parts of names, whose value is a secret: "pwd=", "pass:", "Cookie:", "session=",
// "db_pass =", "\"privateKey\": ", "card_pin=". A PIN counts only as a name given a value: as a
// word of its own it would take ordinary lines ("pinned", "spin") with it.
constexpr std::array<std::string_view, 22> SECRET_NAME_PARTS{
    "pwd",    "pw",     "pass",       "passwd",      "password", "passphrase", "secret",
    "token",  "cred",   "creds",      "credential",  "credentials", "cookie", "session",
    "sessionid", "sid", "auth",       "key",         "apikey",   "privatekey", "otp",
    "pin",
};

// Endings of names written in one piece: "dbpass", "mysqlpwd", "jsessionid".
constexpr std::array<std::string_view, 12> SECRET_NAME_ENDINGS{
    "pass", "pwd", "passwd", "secret", "token", "cookie", "session", "sessionid", "creds", "credentials",
    "apikey", "privatekey",
};

bool is_name_byte(unsigned char c) { return is_word(c) || c == '.'; }

bool folded_equals(std::string_view text, std::string_view word) {
    return text.size() == word.size() && folded_at(text, 0, word);
}

bool secret_name_part(std::string_view part) {
    for (std::string_view name : SECRET_NAME_PARTS) {
        if (folded_equals(part, name)) return true;
    }
    return false;
}

// The name is cut into parts at "_", "-" and "." and where the letter case turns (dbPass,
// DBPass); any part, or the end of the whole name, may say it is secret.
bool secret_name(std::string_view name) {
    for (std::string_view ending : SECRET_NAME_ENDINGS) {
        if (name.size() >= ending.size() && folded_at(name, name.size() - ending.size(), ending)) return true;
    }
    std::size_t part = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool cut = i == name.size() || name[i] == '_' || name[i] == '-' || name[i] == '.';
        const bool turn = i > part && i < name.size() && is_upper(at(name, i)) &&
                          (is_lower(at(name, i - 1)) || (i + 1 < name.size() && is_lower(at(name, i + 1))));
        if (!cut && !turn) continue;
        if (i > part && secret_name_part(name.substr(part, i - part))) return true;
        part = cut ? i + 1 : i;
    }
    return false;
}

// The name right before an "=" or ":" (blanks and a closing quote between them allowed).
std::string_view name_before(std::string_view s, std::size_t separator) {
    std::size_t end = separator;
    while (end > 0 && is_blank(at(s, end - 1))) --end;
    if (end > 0 && (s[end - 1] == '"' || s[end - 1] == '\'')) --end;
    const std::size_t length = run_backward(s, end, is_name_byte);
    return s.substr(end - length, length);
}

bool secret_assignment(std::string_view s) {
    for (std::size_t i = s.find_first_of("=:"); i != std::string_view::npos; i = s.find_first_of("=:", i + 1)) {
        if (secret_name(name_before(s, i))) return true;
    }
    return false;
}

// ---- Published credential formats that the broad rules above let through ----

// Stripe secret and restricted keys, GitLab's token families, GitHub's other token kinds, the
// remaining Slack token kinds, npm and Google API keys, Twilio and Artifactory keys.
constexpr std::array<TokenForm, 29> FURTHER_FORMS{{
    {"sk_live_", 16, is_alnum},  {"sk_test_", 16, is_alnum},  {"rk_live_", 16, is_alnum},
    {"rk_test_", 16, is_alnum},  {"glpat-", 20, is_word},     {"gldt-", 20, is_word},
    {"glcbt-", 20, is_word},     {"glrt-", 20, is_word},      {"glsoat-", 20, is_word},
    {"glffct-", 20, is_word},    {"glft-", 20, is_word},      {"glimt-", 25, is_word},
    {"glagent-", 50, is_word},   {"glptt-", 40, is_word},     {"gloas-", 64, is_word},
    {"GR1348941", 20, is_word},  {"ghu_", 8, is_word},        {"ghs_", 8, is_word},
    {"ghr_", 8, is_word},        {"xapp-", 8, is_word},       {"xoxa-", 8, is_word},
    {"xoxe-", 8, is_word},       {"xoxr-", 8, is_word},       {"xoxs-", 8, is_word},
    {"npm_", 36, is_alnum},      {"AIza", 35, is_word},       {"AC", 32, is_lower_or_digit},
    {"SK", 32, is_lower_or_digit}, {"AKC", 10, is_alnum},
}};

// Artifactory's API keys: "AP", an upper-case hex digit, then at least 8 letters or digits.
bool artifactory_key_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("AP") || i + 2 >= s.size()) return false;
    const unsigned char kind = at(s, i + 2);
    return (is_digit(kind) || (kind >= 'A' && kind <= 'F')) && run_forward(s, i + 3, is_alnum) >= 8;
}

// SendGrid: "SG.", 22 word bytes, a full stop, at least 43 word bytes.
bool sendgrid_key_at(std::string_view s, std::size_t i) {
    if (!s.substr(i).starts_with("SG.") || run_forward(s, i + 3, is_word) != 22) return false;
    const std::size_t dot = i + 3 + 22;
    return dot < s.size() && s[dot] == '.' && run_forward(s, dot + 1, is_word) >= 43;
}

bool further_forms(std::string_view s) {
    static constexpr auto starts = first_bytes(FURTHER_FORMS);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The table holds "A" and "S", with which Artifactory and SendGrid keys begin too.
        if (!starts[at(s, i)]) continue;
        if (!word_start(s, i)) continue;
        for (const TokenForm& form : FURTHER_FORMS) {
            if (form_at(s, i, form)) return true;
        }
        if (artifactory_key_at(s, i) || sendgrid_key_at(s, i)) return true;
    }
    return false;
}

bool is_azure_secret(unsigned char c) { return is_alnum(c) || c == '_' || c == '~' || c == '.' || c == '-'; }
bool is_azure_lead(unsigned char c) { return is_alnum(c) || c == '_' || c == '~' || c == '.'; }

// Shapes around one separator byte: Azure AD client secrets ("...8Q~" and 31 to 34 bytes),
// Facebook access tokens (an app id, "|", a secret), Telegram bot tokens (a bot id, ":", a
// secret), Discord bot tokens (three parts, the middle one six bytes long) and Mailchimp keys
// (32 hex digits, "-us" and a data-centre number).
bool separated_shapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        switch (s[i]) {
            case '~':
                if (i >= 5 && s[i - 1] == 'Q' && is_digit(at(s, i - 2)) &&
                    run_backward(s, i - 2, is_azure_lead) >= 3) {
                    const std::size_t run = run_forward(s, i + 1, is_azure_secret);
                    if (run >= 31 && run <= 34) return true;
                }
                break;
            case '|':
                if (run_backward(s, i, is_digit) >= 15 && run_forward(s, i + 1, is_word) >= 27) return true;
                break;
            case ':': {
                const std::size_t id = run_backward(s, i, is_digit);
                if (id >= 8 && id <= 10 && word_start(s, i - id) && run_forward(s, i + 1, is_word) >= 35)
                    return true;
                break;
            }
            case '.': {
                const std::size_t middle = run_forward(s, i + 1, is_word);
                const std::size_t second_dot = i + 1 + middle;
                if (middle == 6 && second_dot < s.size() && s[second_dot] == '.' &&
                    run_backward(s, i, is_word) >= 23 && run_forward(s, second_dot + 1, is_word) >= 27)
                    return true;
                break;
            }
            case '-':
                if (s.substr(i).starts_with("-us") && i + 3 < s.size() && is_digit(at(s, i + 3)) &&
                    run_backward(s, i, is_lower_hex) >= 32)
                    return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// A user and password given to curl: "-u" or "--user", then an argument that holds a colon and
// something besides colons and quotes.
bool curl_credentials(std::string_view s) {
    const std::size_t curl = s.find("curl");
    if (curl == std::string_view::npos) return false;
    for (std::size_t i = curl + 4; i < s.size(); ++i) {
        if (!is_blank(at(s, i - 1))) continue;
        std::size_t value;
        if (s.substr(i).starts_with("--user") && i + 6 < s.size() && (is_blank(at(s, i + 6)) || s[i + 6] == '='))
            value = i + 7;
        else if (s.substr(i).starts_with("-u") && i + 2 < s.size() && is_blank(at(s, i + 2)))
            value = i + 3;
        else
            continue;
        while (value < s.size() && is_blank(at(s, value))) ++value;
        bool colon = false, other = false;
        for (std::size_t k = value; k < s.size() && !is_blank(at(s, k)); ++k) {
            colon |= s[k] == ':';
            other |= s[k] != ':' && s[k] != '"' && s[k] != '\'';
        }
        if (colon && other) return true;
    }
    return false;
}

// An IPv4 address on the public internet, standing alone (not part of a longer dotted number
// or word): loopback, private, link-local, shared and multicast ranges do not count.
bool public_ipv4(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_digit(at(s, i)) || (i > 0 && (is_word(at(s, i - 1)) || s[i - 1] == '.'))) continue;
        unsigned octet[4];
        std::size_t k = i;
        bool ok = true;
        for (int part = 0; part < 4 && ok; ++part) {
            if (part > 0) {
                ok = k < s.size() && s[k] == '.';
                ++k;
            }
            const std::size_t digits = ok ? run_forward(s, k, is_digit) : 0;
            ok = ok && digits >= 1 && digits <= 3 && !(digits > 1 && s[k] == '0');
            if (!ok) break;
            octet[part] = 0;
            for (std::size_t d = 0; d < digits; ++d) octet[part] = octet[part] * 10 + (at(s, k + d) - '0');
            ok = octet[part] <= 255;
            k += digits;
        }
        if (!ok) continue;
        if (k < s.size() && (is_word(at(s, k)) || (s[k] == '.' && k + 1 < s.size() && is_digit(at(s, k + 1)))))
            continue;
        const unsigned a = octet[0], b = octet[1];
        const bool reserved = a == 0 || a == 10 || a == 127 || a >= 224 || (a == 169 && b == 254) ||
                              (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
                              (a == 100 && b >= 64 && b <= 127);
        if (!reserved) return true;
    }
    return false;
}

// Private-key armour and webhook addresses whose path is the secret.
bool marker_texts(std::string_view s) {
    constexpr std::array<std::string_view, 6> markers{
        "PRIVATE KEY",
        "PuTTY-User-Key-File-",
        "hooks.slack.com/services/",
        "hooks.slack.com/workflows/",
        "hooks.slack.com/triggers/",
        ".webhook.office.com/webhookb2/",
    };
    for (std::string_view marker : markers) {
        if (s.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// A password on the command line of the MySQL and MariaDB clients ("-p" and the password in one
// word; "-p" alone asks for it) or of sshpass ("-p", the password in the same word or the next).
struct PasswordOption {
    std::string_view program;  // the start of the program's name: "mysql" is also "mysqldump"
    bool separate_value;
};

constexpr std::array<PasswordOption, 3> PASSWORD_OPTIONS{{{"mysql", false}, {"mariadb", false}, {"sshpass", true}}};

bool password_option_after(std::string_view s, std::size_t from, bool separate_value) {
    for (std::size_t i = s.find("-p", from); i != std::string_view::npos; i = s.find("-p", i + 1)) {
        if (!is_blank(at(s, i - 1))) continue;  // "--port", "ls -lp"
        std::size_t value = i + 2;
        if (value < s.size() && !is_blank(at(s, value))) return true;
        if (!separate_value) continue;
        while (value < s.size() && is_blank(at(s, value))) ++value;
        if (value < s.size() && s[value] != '-') return true;
    }
    return false;
}

bool command_line_password(std::string_view s) {
    for (const PasswordOption& option : PASSWORD_OPTIONS) {
        for (std::size_t i = s.find(option.program); i != std::string_view::npos; i = s.find(option.program, i + 1)) {
            if (!word_start(s, i)) continue;  // "libmysqlclient"
            if (password_option_after(s, i + run_forward(s, i, is_word), option.separate_value)) return true;
        }
    }
    return false;
}

bool is_base64(unsigned char c) { return is_alnum(c) || c == '+' || c == '/'; }

// HTTP Basic credentials without the header's name: the scheme word (any case) at a word start,
// blanks, then one word of padded base64 whose bytes hold a colon, as "user:password" does.
bool basic_credentials(std::string_view s) {
    for (std::size_t i = 0; i + 5 < s.size(); ++i) {
        if ((s[i] | 0x20) != 'b' || !folded_at(s, i, "basic") || !word_start(s, i) || !is_blank(at(s, i + 5))) continue;
        std::size_t start = i + 5;
        while (start < s.size() && is_blank(at(s, start))) ++start;
        std::size_t end = start + run_forward(s, start, is_base64);
        for (int pad = 0; pad < 2 && end < s.size() && s[end] == '='; ++pad) ++end;
        const std::size_t length = end - start;
        if (length < 4 || length % 4 != 0 || (end < s.size() && is_word(at(s, end)))) continue;
        auto decoded = decode_base64_standard(s.substr(start, length));
        if (decoded && decoded->find(':') != std::string::npos) return true;
    }
    return false;
}

std::string_view trimmed_end(std::string_view line) {
    const std::size_t last = line.find_last_not_of(" \t\r");
    return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

// Whether `quote` stands an odd number of times in the line, leaving out those after a backslash.
bool odd_quotes(std::string_view s, char quote) {
    bool odd = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == quote && (i == 0 || s[i - 1] != '\\')) odd = !odd;
    }
    return odd;
}

bool carries_onward(std::string_view trimmed, bool secret) {
    if (trimmed.empty()) return false;
    if (trimmed.back() == '\\') return true;
    if (!secret) return false;
    if (trimmed.back() == '=' || trimmed.back() == ':' || trimmed.ends_with("=>")) return true;
    if (odd_quotes(trimmed, '"') || odd_quotes(trimmed, '\'')) return true;
    for (std::string_view word : KEY_WORDS) {
        if (trimmed.size() >= word.size() && folded_at(trimmed, trimmed.size() - word.size(), word)) return true;
    }
    return false;
}

// A YAML block scalar after a key: ":", blanks, "|" or ">", and at most a chomping sign and an
// indentation digit, in either order.
bool ends_in_block_scalar(std::string_view trimmed) {
    std::size_t k = trimmed.size();
    for (int modifiers = 0; modifiers < 2 && k > 0; ++modifiers) {
        const char c = trimmed[k - 1];
        if (c != '+' && c != '-' && !(c >= '1' && c <= '9')) break;
        --k;
    }
    if (k == 0 || (trimmed[k - 1] != '|' && trimmed[k - 1] != '>')) return false;
    --k;
    while (k > 0 && is_blank(at(trimmed, k - 1))) --k;
    return k > 0 && trimmed[k - 1] == ':';
}

// The quote that a line leaves open at its end (0 for none), and where it opened.
struct QuotesLeftOpen {
    char quote = 0;
    std::size_t at = 0;
};

// Reads the line as double and single quotes pair up (a backslash inside quotes keeps the next
// byte from closing them), handing each byte outside quotes that opens none to `outside`.
template <typename Outside>
QuotesLeftOpen scan_outside_quotes(std::string_view s, Outside outside) {
    QuotesLeftOpen open;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (open.quote) {
            if (c == '\\') ++i;
            else if (c == open.quote) open.quote = 0;
        } else if (c == '"' || c == '\'') {
            open = {c, i};
        } else {
            outside(c);
        }
    }
    return open;
}

// The quote that the line leaves open where a value begins (after "=", ":", "=>", a bracket or a
// comma, blanks between), or 0: an apostrophe in a word ("isn't") opens no value.
char open_value_quote(std::string_view s) {
    const QuotesLeftOpen open = scan_outside_quotes(s, [](char) {});
    if (!open.quote) return 0;
    const std::size_t before = open.at - run_backward(s, open.at, is_blank);
    return before > 0 && std::string_view("=:>([{,").find(s[before - 1]) != std::string_view::npos ? open.quote : 0;
}

// What a YAML key whose name looks like a secret is given, after the colon that ends the key (a
// blank or the line's end after it), with its properties (an anchor "&pw", a tag "!!binary") and
// a comment left out: nullopt when no such key stands in the line.
std::optional<std::string_view> secret_key_value(std::string_view trimmed) {
    const std::size_t word_end = key_word_end(trimmed);
    for (std::size_t colon = trimmed.find(':'); colon != std::string_view::npos; colon = trimmed.find(':', colon + 1)) {
        if (colon + 1 < trimmed.size() && !is_blank(at(trimmed, colon + 1))) continue;  // "12:30", "https://"
        if (word_end > colon && !secret_name(name_before(trimmed, colon))) continue;
        std::string_view value = trimmed.substr(colon + 1);
        while (true) {
            value.remove_prefix(std::min(value.size(), run_forward(value, 0, is_blank)));
            if (value.empty() || (value[0] != '&' && value[0] != '!')) break;
            value.remove_prefix(std::min(value.size(), value.find_first_of(" \t")));
        }
        if (value.starts_with('#')) value = {};
        return value;
    }
    return std::nullopt;
}

// A YAML block scalar's header: "|" or ">", at most a chomping sign and an indentation digit in
// either order, and at most a comment.
bool block_scalar_header(std::string_view value) {
    if (value.empty() || (value[0] != '|' && value[0] != '>')) return false;
    std::size_t k = 1;
    for (int modifiers = 0; modifiers < 2 && k < value.size(); ++modifiers, ++k) {
        const char c = value[k];
        if (c != '+' && c != '-' && !(c >= '1' && c <= '9')) break;
    }
    const std::string_view rest = value.substr(k);
    const std::size_t blanks = run_forward(rest, 0, is_blank);
    return blanks == rest.size() || (blanks > 0 && rest[blanks] == '#');
}

// Of an Indented or Nested block: lines at this level or below (indentation counts twice, a list
// item once more) end it.
std::size_t indent_level(const SecretLineFacts& line) { return 2 * line.indent + (line.list_item ? 1 : 0); }

std::size_t indented_block_floor(const SecretLineFacts& opening) {
    const bool items_at_own_indent = opening.opens == SecretBlock::Nested && !opening.list_item;
    return 2 * opening.indent + (items_at_own_indent ? 0 : 1);
}

bool indentation_bounds(SecretBlock block) { return block == SecretBlock::Indented || block == SecretBlock::Nested; }

// Brackets opened less those closed, outside double and single quotes.
int bracket_depth(std::string_view s) {
    int depth = 0;
    scan_outside_quotes(s, [&depth](char c) {
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
    });
    return depth;
}

constexpr std::string_view ARMOUR_BEGIN = "-----BEGIN";
constexpr std::string_view ARMOUR_END = "-----END";

}  // namespace

bool looks_like_secret(std::string_view line) {
    return token_shapes(line) || long_runs(line) || key_words(line) || url_credentials(line) ||
           secret_assignment(line) || further_forms(line) || separated_shapes(line) || curl_credentials(line) ||
           public_ipv4(line) || marker_texts(line) || command_line_password(line) || basic_credentials(line);
}

bool carries_secret_onward(std::string_view line) {
    const std::string_view trimmed = trimmed_end(line);
    return carries_onward(trimmed, !trimmed.empty() && looks_like_secret(trimmed));
}

SecretLineFacts secret_line_shape(std::string_view line) {
    SecretLineFacts facts;
    const std::string_view trimmed = trimmed_end(line);
    facts.blank = trimmed.empty();
    facts.indent = run_forward(line, 0, is_blank);
    facts.list_item = facts.indent < trimmed.size() && trimmed[facts.indent] == '-' &&
                      (facts.indent + 1 == trimmed.size() || is_blank(at(trimmed, facts.indent + 1)));
    return facts;
}

SecretLineFacts secret_line_facts(std::string_view line) {
    SecretLineFacts facts = secret_line_shape(line);
    const std::string_view trimmed = trimmed_end(line);
    facts.secret = looks_like_secret(line);
    facts.carries_onward = carries_onward(trimmed, facts.secret);
    facts.depth = bracket_depth(line);
    facts.armour_end = line.find(ARMOUR_END) != std::string_view::npos;
    facts.odd_double_quotes = odd_quotes(trimmed, '"');
    facts.odd_single_quotes = odd_quotes(trimmed, '\'');
    const std::size_t begin = line.find(ARMOUR_BEGIN);
    if (begin != std::string_view::npos && line.find("PRIVATE KEY", begin) != std::string_view::npos &&
        line.find(ARMOUR_END, begin) == std::string_view::npos) {
        facts.opens = SecretBlock::Armour;
        return facts;
    }
    if (!facts.secret) return facts;
    const std::optional<std::string_view> value = secret_key_value(trimmed);
    if (ends_in_block_scalar(trimmed) || (value && block_scalar_header(*value))) {
        facts.opens = SecretBlock::Indented;
    } else if (trimmed.back() == ':' || (value && value->empty())) {
        facts.opens = SecretBlock::Nested;
    } else if (facts.depth > 0 && std::string_view("([{,").find(trimmed.back()) != std::string_view::npos) {
        // Only where the line leaves its value open at its end: a line cut short, or a sentence
        // with an aside, goes on nowhere.
        facts.opens = SecretBlock::Brackets;
    } else if ((facts.quote = open_value_quote(trimmed)) != 0) {
        facts.opens = SecretBlock::Quoted;
    } else if (value) {
        // A plain value: YAML folds the lines indented deeper than its key into it.
        facts.opens = SecretBlock::Indented;
    }
    return facts;
}

bool ends_every_indented_block(const SecretLineFacts& line) { return !line.blank && indent_level(line) == 0; }

SecretBlockWalk::SecretBlockWalk(const SecretLineFacts& opening)
    : block_(opening.opens),
      onward_(opening.carries_onward),
      floor_(indented_block_floor(opening)),
      depth_(opening.depth),
      quote_(opening.quote) {}

bool SecretBlockWalk::takes(const SecretLineFacts& next) {
    if (done_ || (!indentation_bounds(block_) && taken_ >= SECRET_BLOCK_MAX_LINES)) return false;
    bool inside = false, last = false;
    switch (block_) {
        case SecretBlock::None: break;
        case SecretBlock::Armour:
            inside = true;
            last = next.armour_end;
            break;
        case SecretBlock::Indented:
        case SecretBlock::Nested: inside = next.blank || indent_level(next) > floor_; break;
        case SecretBlock::Brackets:
            inside = true;
            depth_ += next.depth;
            last = depth_ <= 0;
            break;
        case SecretBlock::Quoted:
            inside = true;
            last = quote_ == '"' ? next.odd_double_quotes : next.odd_single_quotes;
            break;
    }
    // The next line of a line that carries its secret onward goes with it, in its block or not;
    // a block that this line is not part of ends there.
    const bool onward = taken_ == 0 && onward_;
    done_ = !inside || last;
    if (!inside && !onward) return false;
    ++taken_;
    return true;
}

std::size_t IndentedBlockEnds::taken_above(std::size_t floor) const {
    // The nearest line at the floor or below: the last of the marks whose level is that low.
    const auto above = std::upper_bound(marks_.begin(), marks_.end(), floor,
                                        [](std::size_t level, const Mark& mark) { return level < mark.level; });
    return above == marks_.begin() ? passed_ : passed_ - std::prev(above)->passed;
}

std::size_t IndentedBlockEnds::taken_by(const SecretLineFacts& line) const {
    if (!indentation_bounds(line.opens)) return 0;
    const std::size_t taken = taken_above(indented_block_floor(line));
    return taken == 0 && line.carries_onward && passed_ > 0 ? 1 : taken;
}

std::size_t IndentedBlockEnds::most_taken_by(const SecretLineFacts& shape) const {
    // indented_block_floor is never below the line's level.
    return taken_above(indent_level(shape));
}

void IndentedBlockEnds::pass(const SecretLineFacts& line) {
    ++passed_;
    if (line.blank) return;
    // A line farther away at this level or above is never the nearest that ends a block: this
    // one is nearer and ends every block that it would.
    const std::size_t level = indent_level(line);
    while (!marks_.empty() && marks_.back().level >= level) marks_.pop_back();
    marks_.push_back(Mark{level, passed_});
}

void erase_secret_lines(std::vector<std::string_view>& lines, std::size_t context, bool unknown_before) {
    const std::size_t count = lines.size();
    std::vector<SecretLineFacts> facts;
    facts.reserve(count);
    for (std::string_view line : lines) facts.push_back(secret_line_facts(line));
    // Each line leaves out a run of lines: where runs begin less where they end, so that a block
    // of any length costs one step, not one for each of its lines.
    std::vector<int> runs(count + 1, 0);
    const auto leave_out = [&](std::size_t from, std::size_t length) {
        if (length == 0 || from >= count) return;
        ++runs[from];
        --runs[std::min(count, from + length)];
    };
    leave_out(0, context);
    if (unknown_before) {
        std::size_t reach = 0;
        while (reach < count && !ends_every_indented_block(facts[reach])) ++reach;
        leave_out(0, std::max(reach, std::min(count, SECRET_BLOCK_MAX_LINES)));
    }
    // Backwards, so that an indented block of any length finds its end in one look.
    IndentedBlockEnds ends;
    for (std::size_t i = count; i-- > 0;) {
        if (facts[i].secret) leave_out(i, 1);
        std::size_t taken = 0;
        if (indentation_bounds(facts[i].opens)) {
            taken = ends.taken_by(facts[i]);
        } else {
            SecretBlockWalk walk(facts[i]);
            while (i + 1 + taken < count && walk.takes(facts[i + 1 + taken])) ++taken;
        }
        leave_out(i + 1, taken);
        ends.pass(facts[i]);
    }
    std::size_t kept = 0;
    int open = 0;
    for (std::size_t i = 0; i < count; ++i) {
        open += runs[i];
        if (open == 0) lines[kept++] = lines[i];
    }
    lines.resize(kept);
}

bool any_line_looks_like_secret(std::string_view text) {
    for (std::string_view line : collect_lines(text)) {
        if (looks_like_secret(line)) return true;
    }
    return false;
}

std::string redact_secret_text(std::string_view text) {
    return std::string(any_line_looks_like_secret(text) ? REDACTED : text);
}

void redact_secret_texts(nlohmann::json& value) {
    if (value.is_string()) {
        if (any_line_looks_like_secret(value.get_ref<const std::string&>())) value = std::string(REDACTED);
    } else if (value.is_structured()) {
        for (auto& item : value) redact_secret_texts(item);
    }
}

}  // namespace vantrel
