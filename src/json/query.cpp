// Query-string decoding for the routes that take their input as URL query parameters: the
// query is split as application/x-www-form-urlencoded and the pairs fill the record's fields.
#include <cstdint>
#include <span>
#include <string>

#include "json/records.h"
#include "json/urlencoded.h"

namespace vantrel {

namespace {

// One query field: its name, whether it must be present, and how its value is taken (an error
// text on refusal).
template <class R>
struct QueryField {
    std::string_view name;
    bool required;
    std::optional<std::string> (*set)(R&, std::string&&);
};

// u32 from text, as the standard integer parser takes it: optional "+", then digits.
std::optional<std::string> parse_u32(std::string_view text, std::uint32_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::size_t i = 0;
    if (text[0] == '+') {
        if (text.size() == 1) return "invalid digit found in string";
        i = 1;
    }
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return "invalid digit found in string";
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return "number too large to fit in target type";
    }
    out = static_cast<std::uint32_t>(value);
    return std::nullopt;
}

const QueryField<FsQuery> fs_query_fields[] = {
    {"grant", true, [](FsQuery& q, std::string&& v) -> std::optional<std::string> {
         q.grant = std::move(v);
         return std::nullopt;
     }},
    {"path", true, [](FsQuery& q, std::string&& v) -> std::optional<std::string> {
         q.path = std::move(v);
         return std::nullopt;
     }},
};

const QueryField<TailQuery> tail_query_fields[] = {
    {"tail", false, [](TailQuery& q, std::string&& v) -> std::optional<std::string> {
         std::uint32_t n = 0;
         if (auto err = parse_u32(v, n)) return err;
         q.tail = n;
         return std::nullopt;
     }},
};

// The decoder notes the fields given in one 64-bit word.
static_assert(std::size(fs_query_fields) <= 64 && std::size(tail_query_fields) <= 64);

template <class R>
std::span<const QueryField<R>> query_fields();
template <>
std::span<const QueryField<FsQuery>> query_fields<FsQuery>() { return fs_query_fields; }
template <>
std::span<const QueryField<TailQuery>> query_fields<TailQuery>() { return tail_query_fields; }

}  // namespace

template <class Record>
std::expected<Record, QueryRefusal> decode_query(std::string_view target) {
    const auto fields = query_fields<Record>();
    Record out{};
    std::uint64_t given = 0;
    const auto mark = target.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
    for (auto& [name, value] : parse_urlencoded(query)) {
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].name != name) continue;
            if (given & (std::uint64_t{1} << k))
                return std::unexpected(QueryRefusal{"duplicate field `" + name + "`"});
            given |= std::uint64_t{1} << k;
            if (auto err = fields[k].set(out, std::move(value))) return std::unexpected(QueryRefusal{*err});
            break;
        }
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && (given & (std::uint64_t{1} << k)) == 0)
            return std::unexpected(QueryRefusal{"missing field `" + std::string(fields[k].name) + "`"});
    }
    return out;
}

template std::expected<FsQuery, QueryRefusal> decode_query<FsQuery>(std::string_view);
template std::expected<TailQuery, QueryRefusal> decode_query<TailQuery>(std::string_view);

}  // namespace vantrel
