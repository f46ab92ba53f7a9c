/*
 * Parses JSON text with one cursor (pos_) over a byte range (data_, end_), either into typed
 * values, into nlohmann::json trees, or only checking it and dropping it. Every reader returns
 * false on failure. fail() records the category, message and offset, and each enclosing array or
 * object then adds one path segment as the failure returns outward. take_error reverses those
 * segments and turns the offset into a line and column. enter() takes one unit from budget_ for
 * each array or object, and closing it gives the unit back. When the reader owns a writable
 * buffer, read_text leaves escaped strings in place and records them, and finish_in_place decodes
 * them there later.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/memory.h"
#include "text/ascii.h"
#include "text/text_forms.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::json {

namespace {

// Shared messages for syntax errors. fail_syntax turns them into owned strings.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// Only ASCII digits count. Locale-dependent classification would accept other bytes.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the first byte at or after `i` that ends a plain run inside a string: a quote, a
// backslash, a control byte or a non-ASCII byte (which needs UTF-8 checking). `n` if none.
std::size_t find_special(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // Each comparison marks matching bytes with 0xFF. The three masks are ORed, so one movemask
    // shows which of 16 bytes are special.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Signed comparison: bytes >= 0x80 are negative, so "less than space" also flags them.
    auto special = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                            _mm_cmplt_epi8(v, space));
    };
    // Loads happen only while a whole block lies before n, so no byte at or past n is ever read.
    while (i + 64 <= n) {
        const __m128i a = special(p + i), b = special(p + i + 16), c = special(p + i + 32),
                      d = special(p + i + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            // The four 16-bit masks are joined into one 64-bit mask so that the lowest set bit
            // gives the first special byte. For example, a quote at block byte 18 is bit 2 of b,
            // shifted to bit 18, so the result is i + 18.
            const std::uint64_t mask =
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(a))) |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(b))) << 16 |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(c))) << 32 |
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(d))) << 48;
            return i + static_cast<std::size_t>(__builtin_ctzll(mask));
        }
        i += 64;
    }
    // Blocks of 16 cover what the 64-byte loop left over.
    while (i + 16 <= n) {
        const int mask = _mm_movemask_epi8(special(p + i));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    // Handles the last fewer-than-16 bytes, or the whole range when SSE2 is unavailable. The test
    // is the same as the vector one.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    }
    return n;
}

// Resolves the escapes of a string's bytes that the reader has checked (every escape complete,
// surrogates paired) over themselves; returns the new length. An escape is never shorter than
// what it stands for, so the writing never overtakes the reading.
std::size_t unescape_in_place(char* p, std::size_t n) {
    // Assumes four valid hex digits, because the reader checked them earlier. For example, "00e9"
    // gives 0xE9.
    auto hex4 = [p](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(hex_digit_value(p[at + k]));
        return v;
    };
    // r is the read index and w the write index. w never passes r, so copying the plain run
    // forward stays within bytes already read.
    std::size_t r = 0, w = 0;
    for (;;) {
        const void* hit = std::memchr(p + r, '\\', n - r);
        const std::size_t at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : n;
        // Before the first escape w equals r and no copy is needed. After it the ranges can
        // overlap, which is why memmove is used.
        if (w != r) std::memmove(p + w, p + r, at - r);
        w += at - r;
        // No backslash is left, so w is the decoded length.
        if (at == n) return w;
        // A complete escape is guaranteed, so p[at + 1] is its letter. r skips the backslash and
        // the letter.
        const char c = p[at + 1];
        r = at + 2;
        switch (c) {
            case 'b': p[w++] = '\b'; break;
            case 'f': p[w++] = '\f'; break;
            case 'n': p[w++] = '\n'; break;
            case 'r': p[w++] = '\r'; break;
            case 't': p[w++] = '\t'; break;
            case 'u': {
                std::uint32_t cp = hex4(r);
                r += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(r + 2) - 0xDC00);
                    r += 6;
                }
                // The escape took at least six bytes, so the four at most of its form fit.
                w += encode_utf8(cp, p + w);
                break;
            }
            // Any other letter passed the reader's escape check, so only '"', '\\' and '/' reach
            // here.
            default: p[w++] = c; break;  // the quote, the backslash and the slash stand for themselves
        }
    }
}

// Length of the raw text from `i` to the quote that ends the string, found by a fast search;
// an upper bound of the decoded length, used to size the buffer once.
std::size_t raw_string_length(const char* p, std::size_t i, std::size_t n) {
    // Returns the distance to the first quote preceded by an even number of backslashes. In a\"b"
    // the first quote has one backslash before it, so the search goes on. In a\\" the quote ends
    // the string.
    std::size_t from = i;
    while (from < n) {
        const void* hit = std::memchr(p + from, '"', n - from);
        if (hit == nullptr) break;
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        std::size_t slashes = 0;
        while (q - slashes > i && p[q - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return q - i;
        from = q + 1;
    }
    // With no closing quote the rest of the input is returned. This is only a size hint, and the
    // real reading reports the EOF.
    return n - i;
}

// The shortest decimal that reads back as `d`, written without exponent, with ".0" added to
// integral values so that it still reads as a floating-point number.
std::string format_double(double d) {
    // The fixed form of a large double can run to hundreds of digits. If it still does not fit,
    // the shortest general form is used instead, and that form may have an exponent.
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc{}) {
        end = std::to_chars(buf, buf + sizeof buf, d).ptr;
    }
    std::string out(buf, end);
    // ".0" is added only when there is no point or exponent and at least one digit, so non-finite
    // text is left as it is. For example, 3.0 is written "3" and becomes "3.0".
    if (out.find_first_of(".eE") == std::string::npos && out.find_first_of("0123456789") != std::string::npos)
        out += ".0";
    return out;
}

// Builds messages such as `integer `5`` from a prefix and a value.
std::string backticked(std::string_view prefix, std::string_view value) {
    std::string out(prefix);
    out += " `";
    out += value;
    out += '`';
    return out;
}

}  // namespace

// kind says which one of u, i and d holds the value. The other two are left at zero.
struct Reader::Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;

    // Gives the value's wording for error messages. For example, Signed -3 gives "integer `-3`"
    // and Float 1.5 gives "floating point `1.5`".
    std::string unexpected() const {
        switch (kind) {
            case Kind::Unsigned: return backticked("integer", std::to_string(u));
            case Kind::Signed: return backticked("integer", std::to_string(i));
            case Kind::Float: break;
        }
        return backticked("floating point", format_double(d));
    }
};

// ---- DecodeError ----

std::string DecodeError::path() const {
    // A path made only of unknown segments, or with no segments at all, prints as nothing.
    bool only_unknown = true;
    for (const Segment& s : segments)
        if (s.kind != Segment::Kind::Unknown) only_unknown = false;
    if (only_unknown) return {};
    std::string out;
    bool first = true;
    // Keys are joined with '.', indexes are written as [n] with no dot, and unknown segments are
    // written as "?". For example, Key a, Index 2, Key b gives "a[2].b".
    for (const Segment& s : segments) {
        if (s.kind == Segment::Kind::Index) {
            out += '[';
            out += std::to_string(s.index);
            out += ']';
        } else {
            if (!first) out += '.';
            out += s.kind == Segment::Kind::Key ? std::string_view(s.key) : std::string_view("?");
        }
        first = false;
    }
    return out;
}

// line and column are filled in by take_error. Before that call they are not set for this failure.
std::string DecodeError::positioned() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string DecodeError::text() const {
    std::string p = path();
    if (p.empty()) return positioned();
    return p + ": " + positioned();
}

// ---- Reader: errors ----

Reader::Reader(std::string_view text, int depth_budget)
    : data_(text.data()), end_(text.size()), budget_(depth_budget) {}

// data_ and writable_ point at the same caller-owned buffer. This is what lets read_text keep
// views into it and finish_in_place rewrite escapes within it.
Reader::Reader(char* writable, std::size_t size, int depth_budget)
    : data_(writable), writable_(writable), end_(size), budget_(depth_budget) {}

// Replaces any earlier failure completely and clears its path, so the segments added after this
// belong to this failure only. It always returns false, so callers can write `return fail(...)`.
bool Reader::fail(DecodeError::Category category, std::string message, std::size_t offset) {
    error_.category = category;
    error_.message = std::move(message);
    error_.segments.clear();
    error_offset_ = offset;
    return false;
}

bool Reader::fail_syntax(std::string_view message, std::size_t offset) {
    return fail(DecodeError::Category::Syntax, std::string(message), offset);
}

// The key is copied, because the view may point into a buffer that the next key overwrites.
void Reader::note_key(std::string_view key) {
    error_.segments.push_back({DecodeError::Segment::Kind::Key, std::string(key), 0});
}

void Reader::note_index(std::size_t index) {
    error_.segments.push_back({DecodeError::Segment::Kind::Index, {}, index});
}

// Marks a failure between an object's members, where no key applies.
void Reader::note_unknown() { error_.segments.push_back({DecodeError::Segment::Kind::Unknown, {}, 0}); }

// Moves the error out, so it is meant to be called once per failure.
DecodeError Reader::take_error() {
    // Segments were noted innermost first while the failure travelled outwards.
    std::reverse(error_.segments.begin(), error_.segments.end());
    // The offset is clamped to end_ so the newline scan stays inside the text.
    const std::size_t offset = std::min(error_offset_, end_);
    std::size_t line_start = 0, lines = 0;
    for (const char* p = data_; p < data_ + offset;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(data_ + offset - p));
        if (nl == nullptr) break;
        ++lines;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(p - data_);
    }
    error_.line = lines + 1;
    error_.column = offset - line_start;
    return std::move(error_);
}

// Reports a well-formed value that the caller does not accept, positioned at the cursor.
bool Reader::reject_value(std::string message) { return fail(DecodeError::Category::Data, std::move(message), pos_); }

// Refuses the value that starts here as being of the wrong kind; scalars are read whole first
// (a broken one is a syntax error), arrays and objects are not entered.
bool Reader::fail_invalid_type(std::string_view expected) {
    // Reading the scalar first puts the error offset just after the value. It also means a
    // malformed literal such as "nul" is reported as a syntax error, not as a type error.
    skip_whitespace();
    auto refuse = [&](std::string unexpected, std::size_t offset) {
        return fail(DecodeError::Category::Data,
                    "invalid type: " + unexpected + ", expected " + std::string(expected), offset);
    };
    // EOF is reported at end_, not at the cursor.
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    switch (data_[pos_]) {
        case 'n':
            ++pos_;
            if (!expect_ident("ull")) return false;
            return refuse("null", pos_);
        case 't':
            ++pos_;
            if (!expect_ident("rue")) return false;
            return refuse("boolean `true`", pos_);
        case 'f':
            ++pos_;
            if (!expect_ident("alse")) return false;
            return refuse("boolean `false`", pos_);
        case '"': {
            std::string buf;
            bool used = false;
            std::string_view raw;
            if (!string_body<true>(buf, used, raw)) return false;
            // Uses the decoded text when the string had escapes, and otherwise the raw bytes
            // between the quotes.
            return refuse("string " + debug_quoted(used ? std::string_view(buf) : raw), pos_);
        }
        // Containers are refused at their opening bracket, without being parsed.
        case '[': return refuse("sequence", pos_);
        case '{': return refuse("map", pos_);
        default:
            if (data_[pos_] == '-' || is_digit(data_[pos_])) {
                Number n;
                if (!number(n)) return false;
                // A number's kind decides the wording. For example, 1.5 gives "invalid type:
                // floating point `1.5`, expected ...".
                return fail(DecodeError::Category::Data, "invalid type: " + n.unexpected() + ", expected " + std::string(expected), pos_);
            }
            return fail_syntax(EXPECTED_VALUE, peek_offset());
    }
}

// ---- Reader: lexical pieces ----

void Reader::skip_whitespace() {
    // Only the four whitespace bytes of JSON are skipped.
    while (pos_ < end_) {
        const char c = data_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
        ++pos_;
    }
}

// Decrements before testing, so a budget of N allows N-1 nested containers. With budget 3, the
// third nested container fails. On success the opening bracket is consumed, and the matching close
// must give the unit back.
bool Reader::enter() {
    if (--budget_ == 0) return fail_syntax(RECURSION_LIMIT, peek_offset());
    ++pos_;
    return true;
}

// The caller has already consumed the literal's first letter. A mismatch is reported just past the
// wrong byte. Whatever follows the literal is left for the caller to judge.
bool Reader::expect_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
        if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
        if (data_[pos_++] != *rest) return fail_syntax(EXPECTED_IDENT, pos_);
    }
    return true;
}


// Where the parts of a number's text lie, as scan_number found them: the integer digits, the
// fraction's digits (empty without a fraction) and the exponent's value.
struct Reader::NumberText {
    // Offset of the number's first byte, including any '-', which is what from_chars is given.
    std::size_t start = 0;
    bool negative = false;
    // The integer digits only, without the sign. The fraction's start and end equal int_end when
    // there is no fraction.
    std::size_t int_start = 0, int_end = 0;
    std::size_t frac_start = 0, frac_end = 0;
    // Signed. When the written exponent is too large it is kept at just above INT32_MAX.
    std::int64_t exponent = 0;
    bool is_float = false;  // a fraction or an exponent was written
    bool nonzero = false;   // some digit before the exponent is not 0
};

// Reads a number (its first byte, "-" or a digit, at pos_). An integer without fraction and
// exponent that fits 64 bits (unsigned, or signed when negative) stays an integer; everything
// else, -0 included, becomes a double.
bool Reader::number(Number& out) {
    // Scans first, then tries an exact integer. For example, 18446744073709551616 does not fit 64
    // bits and becomes about 1.8446744073709552e19, and "-0" becomes the double -0.0.
    NumberText text;
    if (!scan_number(text)) return false;
    if (!text.is_float && integer_value(text, out)) return true;
    return float_value(text, out);
}

// The caller has already checked that pos_ < end_, so data_[pos_] is readable.
bool Reader::scan_number(NumberText& text) {
    text.start = pos_;
    text.negative = data_[pos_] == '-';
    if (text.negative) ++pos_;
    return scan_integer_part(text) && scan_fraction(text) && scan_exponent(text);
}

// "0", or a digit 1-9 followed by any digits.
bool Reader::scan_integer_part(NumberText& text) {
    // "-" at the end of input reaches here with pos_ == end_.
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    text.int_start = pos_;
    const char first = data_[pos_++];
    if (first == '0') {
        // A leading zero followed by another digit, as in "01", is invalid. The error points past
        // the second digit.
        if (pos_ < end_ && is_digit(data_[pos_])) return fail_syntax(INVALID_NUMBER, pos_ + 1);
    } else if (first >= '1' && first <= '9') {
        while (pos_ < end_ && is_digit(data_[pos_])) ++pos_;
    } else {
        return fail_syntax(INVALID_NUMBER, pos_);
    }
    // The fraction is empty until scan_fraction finds one.
    text.int_end = text.frac_start = text.frac_end = pos_;
    text.nonzero = first != '0';
    return true;
}

// An optional "." followed by at least one digit.
bool Reader::scan_fraction(NumberText& text) {
    // "1." at the end is an EOF error, and "1.x" is an invalid number.
    if (pos_ >= end_ || data_[pos_] != '.') return true;
    text.is_float = true;
    ++pos_;
    text.frac_start = pos_;
    while (pos_ < end_ && is_digit(data_[pos_])) {
        if (data_[pos_] != '0') text.nonzero = true;
        ++pos_;
    }
    text.frac_end = pos_;
    if (text.frac_end == text.frac_start) {
        if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
        return fail_syntax(INVALID_NUMBER, pos_ + 1);
    }
    return true;
}

// An optional "e" or "E", an optional sign and at least one digit.
bool Reader::scan_exponent(NumberText& text) {
    if (pos_ >= end_ || (data_[pos_] != 'e' && data_[pos_] != 'E')) return true;
    text.is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < end_ && (data_[pos_] == '+' || data_[pos_] == '-')) exp_negative = data_[pos_++] == '-';
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    const char e0 = data_[pos_++];
    if (!is_digit(e0)) return fail_syntax(INVALID_NUMBER, pos_);
    // exponent can never exceed INT32_MAX * 10 + 9 before the cap stops the loop, so std::int64_t
    // cannot overflow.
    std::int64_t exponent = e0 - '0';
    while (pos_ < end_ && is_digit(data_[pos_])) {
        exponent = exponent * 10 + (data_[pos_++] - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
            // Too large an exponent for any double: only a zero or a negative exponent
            // survives, and the rest of the digits no longer matter.
            if (text.nonzero && !exp_negative) return fail_syntax(NUMBER_OUT_OF_RANGE, pos_);
            while (pos_ < end_ && is_digit(data_[pos_])) ++pos_;
            break;
        }
    }
    // When the cap was hit, a zero number or a negative exponent keeps the capped value.
    // from_chars then gives zero, or reports out-of-range, which float_value turns into a zero.
    text.exponent = exp_negative ? -exponent : exponent;
    return true;
}

// The integer when it fits: u64 when not negative, i64 when negative and not zero.
bool Reader::integer_value(const NumberText& text, Number& out) const {
    // A u64 has at most 20 decimal digits, so longer runs are rejected without a loop.
    const std::size_t digits = text.int_end - text.int_start;
    std::uint64_t value = 0;
    bool fits = digits <= 20;
    for (std::size_t k = text.int_start; fits && k < text.int_end; ++k) {
        const auto digit = static_cast<std::uint64_t>(data_[k] - '0');
        // value * 10 + digit stays within the maximum exactly when value <= (max - digit) / 10
        // with integer division.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        else value = value * 10 + digit;
    }
    if (fits && !text.negative) {
        out.kind = Number::Kind::Unsigned;
        out.u = value;
        return true;
    }
    // A negative value may go up to 2^63, the size of INT64_MIN. The unsigned 0 - value wraps to
    // two's complement, so -9223372036854775808 becomes INT64_MIN. value != 0 sends "-0" to the
    // double path.
    if (fits && text.negative && value != 0 && value <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::Signed;
        out.i = static_cast<std::int64_t>(0 - value);
        return true;
    }
    return false;
}

// The nearest double. One too large is out of range; one too small becomes a zero of its sign.
bool Reader::float_value(const NumberText& text, Number& out) {
    out.kind = Number::Kind::Float;
    double d = 0;
    // Parses the whole text, sign included. The scanner has already checked the grammar, so the
    // only errors expected here are out-of-range ones.
    const auto [ptr, ec] = std::from_chars(data_ + text.start, data_ + pos_, d);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal exponent of the first
        // significant digit.
        std::int64_t magnitude = text.exponent;
        std::size_t k = text.int_start;
        while (k < text.int_end && data_[k] == '0') ++k;
        if (k < text.int_end) {
            magnitude += static_cast<std::int64_t>(text.int_end - k);
        } else {
            std::size_t f = text.frac_start;
            while (f < text.frac_end && data_[f] == '0') ++f;
            magnitude -= static_cast<std::int64_t>(f - text.frac_start);
        }
        if (magnitude > 0) return fail_syntax(NUMBER_OUT_OF_RANGE, pos_);
        // The sign is kept, so -1e-400 gives -0.0.
        d = text.negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
        return fail_syntax(INVALID_NUMBER, pos_);
    }
    out.d = d;
    return true;
}

// The escape after a backslash (pos_ just past the backslash).
template <bool Build>
bool Reader::escape(std::string& out) {
    // Build false only checks the escape, and out is never touched.
    if (pos_ >= end_) return fail_syntax(EOF_STRING, end_);
    const char c = data_[pos_++];
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto hex4 = [&](std::uint32_t& v) {
                // Reads all four digits even after a bad one, so the error offset always lies past
                // the four.
                if (end_ - pos_ < 4) return fail_syntax(EOF_STRING, end_);
                v = 0;
                bool ok = true;
                for (int k = 0; k < 4; ++k) {
                    const int h = hex_digit_value(data_[pos_ + static_cast<std::size_t>(k)]);
                    if (h < 0) ok = false;
                    v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
                }
                pos_ += 4;
                return ok ? true : fail_syntax(INVALID_ESCAPE, pos_);
            };
            std::uint32_t n = 0;
            if (!hex4(n)) return false;
            // A trailing surrogate with no leading one before it is rejected.
            if (n >= 0xDC00 && n <= 0xDFFF) return fail_syntax(LONE_SURROGATE, pos_);
            if (n >= 0xD800 && n <= 0xDBFF) {
                for (const char want : {'\\', 'u'}) {
                    if (pos_ >= end_) return fail_syntax(EOF_STRING, end_);
                    if (data_[pos_++] != want) return fail_syntax(END_OF_HEX_ESCAPE, pos_);
                }
                std::uint32_t n2 = 0;
                if (!hex4(n2)) return false;
                if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_syntax(LONE_SURROGATE, pos_);
                n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
            }
            if constexpr (Build) append_utf8(out, n);
            return true;
        }
        default: return fail_syntax(INVALID_ESCAPE, pos_);
    }
    if constexpr (Build) out += plain;
    return true;
}

// Reads a string whose opening quote is at pos_. Without escapes `raw` gets its bytes and `out`
// is untouched; with escapes (and Build) `out` receives the decoded text and `used_out` is set.
// Invalid UTF-8 is reported only once the string has closed, after any other error inside it.
template <bool Build>
bool Reader::string_body(std::string& out, bool& used_out, std::string_view& raw) {
    // run marks the start of the plain bytes not yet copied to out.
    ++pos_;
    std::size_t run = pos_;
    bool bad_utf8 = false;
    used_out = false;
    for (;;) {
        // Jumps to the next quote, backslash, control byte or non-ASCII byte.
        pos_ = find_special(data_, pos_, end_);
        if (pos_ >= end_) return fail_syntax(EOF_STRING, end_);
        const auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            // raw is a view into the input, so it stays valid only as long as the input does.
            if (used_out) {
                if constexpr (Build) out.append(data_ + run, pos_ - run);
            } else {
                raw = std::string_view(data_ + run, pos_ - run);
            }
            ++pos_;
            // Invalid UTF-8 is remembered and reported here, so an EOF, control byte or bad escape
            // later in the string takes priority.
            if (bad_utf8) return fail_syntax(INVALID_UNICODE, pos_);
            return true;
        }
        if (c >= 0x80) {
            // An invalid sequence is stepped over one byte at a time, so the scan keeps looking
            // for the closing quote.
            const auto step = utf8_step(data_, pos_, end_);
            if (!step.valid) {
                bad_utf8 = true;
                ++pos_;
            } else {
                pos_ += step.length;
            }
            continue;
        }
        if (c == '\\') {
            if constexpr (Build) {
                // At the first escape, out is cleared and reserved once with the raw length, which
                // is an upper bound on the decoded length.
                if (!used_out) {
                    out.clear();
                    reserve_large(out, raw_string_length(data_, run, end_));
                }
                out.append(data_ + run, pos_ - run);
            }
            // This is set even when Build is false, so callers such as read_text learn that the
            // string had escapes.
            used_out = true;
            ++pos_;
            if (!escape<Build>(out)) return false;
            run = pos_;
            continue;
        }
        // Only a control byte (below 0x20) is left at this point.
        ++pos_;
        return fail_syntax(CONTROL_CHARACTER, pos_);
    }
}

// ---- Reader: containers ----

bool Reader::next_element(bool& first, bool& more) {
    // first must be true before the first call. At ']' this sets more to false and leaves the
    // bracket for end_list to consume.
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_LIST, end_);
    const char c = data_[pos_];
    more = true;
    if (c == ']') {
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        ++pos_;
        skip_whitespace();
        if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
        // A comma followed by ']' is rejected as a trailing comma.
        if (data_[pos_] == ']') return fail_syntax(TRAILING_COMMA, peek_offset());
        return true;
    }
    // A leading comma, as in "[,1]", is left at the cursor, so reading the element fails on it.
    if (first) {
        first = false;
        return true;
    }
    return fail_syntax(EXPECTED_LIST_COMMA, peek_offset());
}

bool Reader::begin_list(std::string_view expected) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    // Anything but '[' becomes a type error that names `expected`.
    if (data_[pos_] != '[') return fail_invalid_type(expected);
    return enter();
}

void Reader::end_list() {
    // Must follow a next_element call that returned more = false. It gives back the unit taken by
    // enter.
    ++pos_;  // the "]" that next_element stopped at
    ++budget_;
}

// Reads the next key of an object, or stops (more = false) at its "}" without consuming it.
// Failures here lie between members: their path ends in "?".
bool Reader::next_key(bool& first, bool& more, std::string& buffer, std::string_view& key) {
    // Each failure at this level adds an unknown segment, so the path shows the position between
    // members.
    auto between = [&](std::string_view message, std::size_t offset) {
        fail_syntax(message, offset);
        note_unknown();
        return false;
    };
    skip_whitespace();
    if (pos_ >= end_) return between(EOF_OBJECT, end_);
    char c = data_[pos_];
    if (c == '}') {
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        ++pos_;
        skip_whitespace();
        if (pos_ >= end_) return between(EOF_VALUE, end_);
        c = data_[pos_];
        if (c == '}') return between(TRAILING_COMMA, peek_offset());
    } else if (first) {
        first = false;
    } else {
        return between(EXPECTED_OBJECT_COMMA, peek_offset());
    }
    // Non-string keys such as 1 or null are rejected before any decoding.
    if (c != '"') return between(KEY_MUST_BE_STRING, peek_offset());
    bool used = false;
    std::string_view raw;
    // A key with escapes is decoded into buffer, so key may view buffer. Callers copy it before
    // buffer is used again.
    if (!string_body<true>(buffer, used, raw)) {
        note_unknown();
        return false;
    }
    key = used ? std::string_view(buffer) : raw;
    more = true;
    return true;
}

// On success the cursor is left at the whitespace before the value.
bool Reader::colon() {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_OBJECT, end_);
    if (data_[pos_] != ':') return fail_syntax(EXPECTED_COLON, peek_offset());
    ++pos_;
    return true;
}

// Checks the syntax of one value and drops it. Nesting is tracked on an explicit stack, so
// neither the depth budget nor the call stack limits it.
bool Reader::skip_value() {
    // true on the stack marks an open object, and false an open array.
    std::vector<bool> in_object;
    std::string unused;
    bool used = false;
    std::string_view raw;
    // Reads a member's key and colon, so the next iteration reads its value.
    auto key_and_colon = [&]() {
        // pos_ at the byte where a key must start.
        if (data_[pos_] != '"') return fail_syntax(KEY_MUST_BE_STRING, peek_offset());
        if (!string_body<false>(unused, used, raw)) return false;
        return colon();
    };
    for (;;) {
        // A value starts here.
        skip_whitespace();
        if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
        const char c = data_[pos_];
        bool opened = false;
        switch (c) {
            case 'n': ++pos_; if (!expect_ident("ull")) return false; break;
            case 't': ++pos_; if (!expect_ident("rue")) return false; break;
            case 'f': ++pos_; if (!expect_ident("alse")) return false; break;
            case '"': if (!string_body<false>(unused, used, raw)) return false; break;
            case '[':
            case '{': {
                ++pos_;
                skip_whitespace();
                const bool object = c == '{';
                if (pos_ >= end_) return fail_syntax(object ? EOF_OBJECT : EOF_LIST, end_);
                // An empty container closes at once, and nothing is pushed.
                if (data_[pos_] == (object ? '}' : ']')) {
                    ++pos_;
                    break;
                }
                in_object.push_back(object);
                if (object && !key_and_colon()) return false;
                opened = true;
                break;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    Number n;
                    if (!number(n)) return false;
                    break;
                }
                return fail_syntax(EXPECTED_VALUE, peek_offset());
        }
        // An opened container goes on to read its first element or member value.
        if (opened) continue;
        // After a value: close containers until one continues with a comma.
        for (;;) {
            if (in_object.empty()) return true;
            const bool object = in_object.back();
            skip_whitespace();
            if (pos_ >= end_) return fail_syntax(object ? EOF_OBJECT : EOF_LIST, end_);
            const char d = data_[pos_];
            if (d == (object ? '}' : ']')) {
                ++pos_;
                in_object.pop_back();
                continue;
            }
            if (d != ',') return fail_syntax(object ? EXPECTED_OBJECT_COMMA : EXPECTED_LIST_COMMA, peek_offset());
            ++pos_;
            skip_whitespace();
            if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
            if (data_[pos_] == (object ? '}' : ']')) return fail_syntax(TRAILING_COMMA, peek_offset());
            if (object && !key_and_colon()) return false;
            break;
        }
    }
}

// ---- Reader: typed values ----

bool Reader::read_string(std::string& out) {
    // Leading whitespace is allowed, and EOF is a syntax error.
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    if (data_[pos_] != '"') return fail_invalid_type("a string");
    bool used = false;
    std::string_view raw;
    if (!string_body<true>(out, used, raw)) return false;
    // Without escapes out still holds its old contents, so the raw bytes are assigned over them.
    if (!used) {
        reserve_large(out, raw.size());
        out.assign(raw);
    }
    return true;
}

bool Reader::read_text(BodyText& out) {
    // Without a writable buffer, the string is decoded into an owned copy.
    if (writable_ == nullptr) {
        std::string text;
        if (!read_string(text)) return false;
        out = BodyText(std::move(text));
        return true;
    }
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    if (data_[pos_] != '"') return fail_invalid_type("a string");
    // from is the first byte after the opening quote.
    const std::size_t from = pos_ + 1;
    bool escaped = false;
    std::string unused;
    std::string_view raw;
    if (!string_body<false>(unused, escaped, raw)) return false;
    // pos_ is past the closing quote. For example, "ab" at offset 10 gives from 11 and pos_ 14, so
    // the length is 2.
    out.refer_to(writable_ + from, pos_ - 1 - from);
    // pending_ keeps the address of out. out must not move or be destroyed before finish_in_place
    // runs, and until then it shows the escaped bytes.
    if (escaped) pending_.push_back({&out, from, pos_ - 1});
    return true;
}

void Reader::finish_in_place() {
    // Each recorded span is decoded within its own bytes, and its text is shrunk to the decoded
    // length.
    for (const PendingText& p : pending_) p.text->shrink_to(unescape_in_place(writable_ + p.from, p.to - p.from));
    pending_.clear();
}

// out is set before the rest of the literal is checked, so a failed call may still have changed
// it.
bool Reader::read_bool(bool& out) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    if (data_[pos_] == 't') {
        ++pos_;
        out = true;
        return expect_ident("rue");
    }
    if (data_[pos_] == 'f') {
        ++pos_;
        out = false;
        return expect_ident("alse");
    }
    return fail_invalid_type("a boolean");
}

// A negative integer is an "invalid value", a float is an "invalid type", and either error is
// positioned after the number. For example, -1 gives "invalid value: integer `-1`, expected u64".
bool Reader::read_u64(std::uint64_t& out) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    const char c = data_[pos_];
    if (c != '-' && !is_digit(c)) return fail_invalid_type("u64");
    Number n;
    if (!number(n)) return false;
    switch (n.kind) {
        case Number::Kind::Unsigned: out = n.u; return true;
        case Number::Kind::Signed:
            return fail(DecodeError::Category::Data, "invalid value: " + n.unexpected() + ", expected u64", pos_);
        case Number::Kind::Float: break;
    }
    return fail(DecodeError::Category::Data, "invalid type: " + n.unexpected() + ", expected u64", pos_);
}

// An unsigned value above 4294967295 is an invalid value, and a float is an invalid type.
bool Reader::read_u32(std::uint32_t& out) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    const char c = data_[pos_];
    if (c != '-' && !is_digit(c)) return fail_invalid_type("u32");
    Number n;
    if (!number(n)) return false;
    if (n.kind == Number::Kind::Unsigned && n.u <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(n.u);
        return true;
    }
    const char* what = n.kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
    return fail(DecodeError::Category::Data, what + n.unexpected() + ", expected u32", pos_);
}

// Anything other than 'n' is not an error. The cursor stays at the value, and was_null tells the
// caller to read it some other way.
bool Reader::read_null(bool& was_null) {
    skip_whitespace();
    was_null = pos_ < end_ && data_[pos_] == 'n';
    if (!was_null) return true;
    ++pos_;
    return expect_ident("ull");
}

// Nesting recurses on the call stack, and enter() bounds it through budget_.
bool Reader::read_any(nlohmann::json& out) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    const char c = data_[pos_];
    switch (c) {
        case 'n': ++pos_; out = nullptr; return expect_ident("ull");
        case 't': ++pos_; out = true; return expect_ident("rue");
        case 'f': ++pos_; out = false; return expect_ident("alse");
        case '"': {
            std::string s;
            bool used = false;
            std::string_view raw;
            if (!string_body<true>(s, used, raw)) return false;
            if (!used) s.assign(raw);
            out = std::move(s);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            out = nlohmann::json::array();
            // Elements are pushed straight into the array's storage.
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            bool first = true;
            for (std::size_t i = 0;; ++i) {
                bool more = false;
                if (!next_element(first, more)) return false;
                if (!more) break;
                nlohmann::json item;
                if (!read_any(item)) {
                    // Only a failure inside the element adds its index. Failures from next_element
                    // leave the path as it is.
                    note_index(i);
                    return false;
                }
                items.push_back(std::move(item));
            }
            end_list();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            bool first = true;
            std::string buffer;
            for (;;) {
                bool more = false;
                std::string_view key;
                if (!next_key(first, more, buffer, key)) return false;
                if (!more) break;
                // The key is copied because it may view buffer, which the next key overwrites.
                std::string name(key);
                nlohmann::json value;
                if (!colon() || !read_any(value)) {
                    note_key(name);
                    return false;
                }
                // A repeated key overwrites the earlier value.
                members[std::move(name)] = std::move(value);
            }
            // Consumes the '}' that next_key stopped at and gives back the budget unit.
            ++pos_;
            ++budget_;
            return true;
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!number(n)) return false;
                switch (n.kind) {
                    case Number::Kind::Unsigned: out = n.u; break;
                    case Number::Kind::Signed: out = n.i; break;
                    case Number::Kind::Float: out = n.d; break;
                }
                return true;
            }
            return fail_syntax(EXPECTED_VALUE, peek_offset());
    }
}

// A record may be written as an object keyed by field name or as an array in field order.
bool Reader::read_record(const RecordDesc& record, void* out) {
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_VALUE, end_);
    if (data_[pos_] == '{') return read_record_object(record, out);
    if (data_[pos_] == '[') return read_record_array(record, out);
    return fail_invalid_type("struct " + std::string(record.name));
}

// The object form: members in any order, each field at most once, unknown members checked and
// skipped, then every required field present.
bool Reader::read_record_object(const RecordDesc& record, void* out) {
    // Fields are read in document order, through field.read, straight into out.
    if (!enter()) return false;
    const std::size_t count = record.fields.size();
    std::uint64_t given = 0;  // bit k: field k was read (a record has at most 64 fields)
    bool first = true;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (!next_key(first, more, key_buffer_, key)) return false;
        if (!more) break;
        // Looks the key up by a linear search. index == count means an unknown member.
        std::size_t index = count;
        for (std::size_t k = 0; k < count; ++k)
            if (record.fields[k].name == key) {
                index = k;
                break;
            }
        if (index == count) {
            // Copy the key before skipping: a failure inside needs it for its path.
            const std::string unknown(key);
            if (!colon() || !skip_value()) {
                note_key(unknown);
                return false;
            }
            continue;
        }
        const FieldDesc& field = record.fields[index];
        // A field given twice fails at the first byte after the second key.
        if (given & (std::uint64_t{1} << index)) {
            skip_whitespace();
            return fail(DecodeError::Category::Data, backticked("duplicate field", field.name), pos_);
        }
        given |= std::uint64_t{1} << index;
        // A failure in the colon or the value is given this field's name in its path.
        if (!colon() || !field.read(*this, out)) {
            note_key(field.name);
            return false;
        }
    }
    // The '}' is consumed and the budget restored before the required-field check, so a
    // missing-field error is positioned after the object.
    ++pos_;
    ++budget_;
    for (std::size_t k = 0; k < count; ++k) {
        // Only Required fields must be present. Fields with other presences may be absent.
        if ((given & (std::uint64_t{1} << k)) == 0 && record.fields[k].presence == Presence::Required)
            return fail(DecodeError::Category::Data, backticked("missing field", record.fields[k].name), pos_);
    }
    return true;
}

// The array form: the fields by position; trailing Defaulted fields may be left out.
bool Reader::read_record_array(const RecordDesc& record, void* out) {
    // Fields are matched by position. Field k reads element k.
    if (!enter()) return false;
    const std::size_t count = record.fields.size();
    bool first = true;
    for (std::size_t k = 0; k < count; ++k) {
        bool more = false;
        if (!next_element(first, more)) return false;
        // For an early ']', every field from k onward must be Defaulted. For example, with fields
        // Required, Defaulted, Required, [1] fails, while with Required, Defaulted, Defaulted it
        // succeeds.
        if (!more) {
            std::size_t needed = k;
            while (needed < count && record.fields[needed].presence == Presence::Defaulted) ++needed;
            ++pos_;
            if (needed < count) {
                return fail(DecodeError::Category::Data,
                            "invalid length " + std::to_string(needed) + ", expected struct " +
                                std::string(record.name) + " with " + std::to_string(count) +
                                (count == 1 ? " element" : " elements"),
                            pos_);
            }
            ++budget_;
            return true;
        }
        if (!record.fields[k].read(*this, out)) {
            note_index(k);
            return false;
        }
    }
    // Every field has been read, so only ']' may follow. An extra element is reported as trailing
    // characters, and ",]" as a trailing comma.
    skip_whitespace();
    if (pos_ >= end_) return fail_syntax(EOF_LIST, end_);
    if (data_[pos_] == ']') {
        ++pos_;
        ++budget_;
        return true;
    }
    if (data_[pos_] == ',') {
        ++pos_;
        skip_whitespace();
        if (pos_ < end_ && data_[pos_] == ']') return fail_syntax(TRAILING_COMMA, peek_offset());
    }
    return fail_syntax(TRAILING_CHARACTERS, peek_offset());
}

// Succeeds only when nothing but whitespace is left.
bool Reader::expect_end() {
    skip_whitespace();
    if (pos_ < end_) return fail_syntax(TRAILING_CHARACTERS, peek_offset());
    return true;
}

// The whole text must be one value, optionally surrounded by whitespace.
std::expected<nlohmann::json, DecodeError> decode_document(std::string_view text, int depth_budget) {
    nlohmann::json out;
    Reader reader(text, depth_budget);
    if (!reader.read_any(out) || !reader.expect_end()) return std::unexpected(reader.take_error());
    return out;
}

// Reads the first value and ignores whatever follows it, so "[1] xyz" gives [1].
std::expected<nlohmann::json, DecodeError> decode_any(std::string_view text, int depth_budget) {
    nlohmann::json out;
    Reader reader(text, depth_budget);
    if (!reader.read_any(out)) return std::unexpected(reader.take_error());
    return out;
}

}  // namespace vantrel::json
