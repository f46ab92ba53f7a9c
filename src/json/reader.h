// The strict one-pass JSON reader that turns outside input into records. A record is declared
// once as an ordered list of fields (name, value type, whether it may be left out); the reader
// walks the bytes forward once, filling the record and stopping at the first error, which
// carries its message, the path of the member or element where it arose and its line and
// column. Values of members that a record does not know are checked and skipped unbuilt.
//
// Declaring and decoding a record:
//
//     struct Header { std::string alg; };
//     const json::Record<Header> header_record{"Header", {json::field<&Header::alg>("alg")}};
//     auto header = json::decode(header_record, bytes);   // expected<Header, json::DecodeError>
//     if (!header) use(header.error().positioned());     // "missing field `alg` at line 1 column 2"
//
// Field value types: std::string, bool, std::uint32_t, std::uint64_t, nlohmann::json (any
// value), std::optional<T>, std::vector<T>, and nested records (specialise json::Codec<T> to
// call Reader::read_record, see records.cpp).
//
// Thread-safety: Records are immutable after construction and may be shared; a Reader is
// used by one thread for one decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/body_text.h"

namespace vantrel::json {

// Nesting budget that every decode starts with: entering an array or object with one unit left
// is refused, so values nest at most 127 deep.
inline constexpr int DEPTH_BUDGET = 128;

// How a field may be left out.
enum class Presence : std::uint8_t {
    Required,   // absent from an object: "missing field"; absent from the array form: "invalid length"
    Optional,   // absent from an object: left as constructed (none); the array form must hold it
    Defaulted,  // absent from an object or from the end of the array form: left as constructed
};

class Reader;

// Type-erased field: its reader fills the member of the record behind `record`.
struct FieldDesc {
    std::string_view name;
    Presence presence = Presence::Required;
    bool (*read)(Reader&, void* record) = nullptr;
};

struct RecordDesc {
    std::string_view name;  // "FsWrite": messages say "struct FsWrite"
    std::span<const FieldDesc> fields;
};

// One decode failure. `segments` run from the outermost to the innermost place.
struct DecodeError {
    enum class Category { Syntax, Data };
    struct Segment {
        enum class Kind { Key, Index, Unknown } kind;
        std::string key;
        std::size_t index = 0;
    };

    Category category = Category::Syntax;
    std::string message;  // "missing field `grant`"
    std::vector<Segment> segments;
    std::size_t line = 0;
    std::size_t column = 0;

    // "scopes[1]", "remoteId.?"; empty when there are no segments or only unknown ones.
    std::string path() const;
    // "{message} at line {line} column {column}"
    std::string positioned() const;
    // "{path}: " (when there is a path) followed by positioned().
    std::string text() const;
};

// Reads one value of type T. Specialise for new value types (nested records, see above).
template <class T>
struct Codec;

// The most fields a record may declare: the reader notes the fields seen in one 64-bit word.
inline constexpr std::size_t MAX_RECORD_FIELDS = 64;

// A record's fields in declaration order.
template <class R>
class Record {
public:
    struct Field {
        FieldDesc desc;
    };
    template <std::size_t N>
    Record(std::string_view name, const Field (&fields)[N]);
    RecordDesc desc() const { return {name_, fields_}; }

private:
    std::string_view name_;
    std::vector<FieldDesc> fields_;
};

namespace detail {
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
    using value = T;
};
}  // namespace detail

// Declares a field of a record: `field<&FsWrite::grant>("grant")`.
template <auto Member>
typename Record<typename detail::member_of<decltype(Member)>::record>::Field field(
    std::string_view name, Presence presence = Presence::Required) {
    using R = typename detail::member_of<decltype(Member)>::record;
    using T = typename detail::member_of<decltype(Member)>::value;
    return {FieldDesc{name, presence, [](Reader& reader, void* record) {
                          return Codec<T>::read(reader, static_cast<R*>(record)->*Member);
                      }}};
}

// The reader over one document. Every read_* either consumes one value and returns true, or
// records the error and returns false; after a false the reader must not be used further.
class Reader {
public:
    explicit Reader(std::string_view text, int depth_budget = DEPTH_BUDGET);
    // Over a document that BodyText members may be decoded in place in (see BodyText).
    Reader(char* writable, std::size_t size, int depth_budget = DEPTH_BUDGET);

    bool read_string(std::string& out);
    bool read_text(BodyText& out);
    // After a decode that succeeded: resolves the escapes of the BodyText members read in place.
    void finish_in_place();
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_any(nlohmann::json& out);
    // Consumes a `null` when one comes next; leaves anything else unread.
    bool read_null(bool& was_null);
    // Object form, or the array form that takes the fields positionally.
    bool read_record(const RecordDesc& record, void* out);
    template <class R>
    bool read_record(const Record<R>& record, R& out) {
        return read_record(record.desc(), &out);
    }
    // An array whose elements `element(reader)` reads, one per call.
    template <class F>
    bool read_list(F&& element);

    // Refuses the value just read for a rule of the caller's own (a closed set of names, say):
    // a data error with this message, positioned after that value. Returns false.
    bool reject_value(std::string message);

    // After the one value of a document: anything but white space that follows it is refused
    // ("trailing characters"). Returns false then.
    bool expect_end();

    // The failure after a false return, with its line and column.
    DecodeError take_error();
    // Bytes consumed so far; after a decode, where the value ended.
    std::size_t offset() const { return pos_; }

    // Building blocks of read_list.
    bool begin_list(std::string_view expected);
    bool next_element(bool& first, bool& more);
    void end_list();
    void note_index(std::size_t index);

private:
    bool fail(DecodeError::Category category, std::string message, std::size_t offset);
    bool fail_syntax(std::string_view message, std::size_t offset);
    bool fail_invalid_type(std::string_view expected);
    void note_key(std::string_view key);
    void note_unknown();

    std::size_t peek_offset() const { return pos_ < end_ ? pos_ + 1 : end_; }
    void skip_whitespace();
    bool enter();
    bool expect_ident(const char* rest);
    bool next_key(bool& first, bool& more, std::string& buffer, std::string_view& key);
    bool colon();
    template <bool Build>
    bool string_body(std::string& out, bool& used_out, std::string_view& raw);
    template <bool Build>
    bool escape(std::string& out);
    struct Number;
    struct NumberText;
    bool number(Number& out);
    bool scan_number(NumberText& text);
    bool scan_integer_part(NumberText& text);
    bool scan_fraction(NumberText& text);
    bool scan_exponent(NumberText& text);
    bool integer_value(const NumberText& text, Number& out) const;
    bool float_value(const NumberText& text, Number& out);
    bool skip_value();
    bool read_record_object(const RecordDesc& record, void* out);
    bool read_record_array(const RecordDesc& record, void* out);

    struct PendingText {
        BodyText* text;
        std::size_t from, to;  // the string's bytes between its quotes
    };

    const char* data_;
    char* writable_ = nullptr;
    std::vector<PendingText> pending_;
    std::size_t end_;
    std::size_t pos_ = 0;
    int budget_;
    std::string key_buffer_;
    DecodeError error_;
    std::size_t error_offset_ = 0;
};

template <class F>
bool Reader::read_list(F&& element) {
    if (!begin_list("a sequence")) return false;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (!next_element(first, more)) return false;
        if (!more) break;
        if (!element(*this)) {
            note_index(i);
            return false;
        }
    }
    end_list();
    return true;
}

template <class R>
template <std::size_t N>
Record<R>::Record(std::string_view name, const Field (&fields)[N]) : name_(name) {
    static_assert(N <= MAX_RECORD_FIELDS, "a record declares at most MAX_RECORD_FIELDS fields");
    fields_.reserve(N);
    for (const Field& f : fields) fields_.push_back(f.desc);
}

// ---- value types ----

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
};
template <>
struct Codec<BodyText> {
    static bool read(Reader& r, BodyText& out) { return r.read_text(out); }
};
template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};
template <>
struct Codec<std::uint32_t> {
    static bool read(Reader& r, std::uint32_t& out) { return r.read_u32(out); }
};
template <>
struct Codec<std::uint64_t> {
    static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
};
template <>
struct Codec<nlohmann::json> {
    static bool read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
};
template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        bool was_null = false;
        if (!r.read_null(was_null)) return false;
        if (was_null) {
            out.reset();
            return true;
        }
        return Codec<T>::read(r, out.emplace());
    }
};
template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        out.clear();
        return r.read_list([&out](Reader& reader) { return Codec<T>::read(reader, out.emplace_back()); });
    }
};

// Decodes a whole document into a record. Bytes after the record's closing "}" or "]" are not
// looked at.
template <class R>
std::expected<R, DecodeError> decode(const Record<R>& record, std::string_view text,
                                     int depth_budget = DEPTH_BUDGET) {
    R out{};
    Reader reader(text, depth_budget);
    if (!reader.read_record(record, out)) return std::unexpected(reader.take_error());
    return out;
}

// decode over a document that the record's BodyText members are decoded in place in: `text` must
// outlive the record, and its bytes may change (only where BodyText members stand).
template <class R>
std::expected<R, DecodeError> decode_in_place(const Record<R>& record, std::string& text,
                                              int depth_budget = DEPTH_BUDGET) {
    R out{};
    Reader reader(text.data(), text.size(), depth_budget);
    if (!reader.read_record(record, out)) return std::unexpected(reader.take_error());
    reader.finish_in_place();
    return out;
}

// Decodes one value of any kind (the reader's rules, no record around it).
std::expected<nlohmann::json, DecodeError> decode_any(std::string_view text,
                                                      int depth_budget = DEPTH_BUDGET);

// A whole document of one value of any kind: as decode_any, and only white space may follow it.
std::expected<nlohmann::json, DecodeError> decode_document(std::string_view text,
                                                           int depth_budget = DEPTH_BUDGET);

}  // namespace vantrel::json
