/*
 * Reads one argument of a window command by key. lookup checks that the call's arguments are a
 * JSON object and that the key is present. Each typed reader then checks the JSON type before
 * converting. Every refusal is one text built by invalid, which names the key and the command, and
 * found describes the value that did not fit.
 */
#include "shell/command_args.h"

namespace vantrel {

namespace {

// Example: key "path" on command "open" with detail "x" gives: invalid args `path` for command
// `open`: x.
std::string invalid(const CommandCall& call, std::string_view key, const std::string& detail) {
    return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + detail;
}

std::string found(const nlohmann::json& value) {
    // The replace handler turns ill-formed UTF-8 in strings into U+FFFD instead of throwing, so
    // describing a bad value cannot itself fail.
    auto shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + shown + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + shown + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + shown + "`";
        // The dumped string keeps its JSON quotes, so the value a reads as: string "a".
        case nlohmann::json::value_t::string: return "string " + shown;
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "a value";
    }
}

// The pointer points into call.args and is only good while the call's arguments stay as they are.
std::expected<const nlohmann::json*, std::string> lookup(const CommandCall& call, std::string_view key) {
    if (!call.args.is_object())
        return std::unexpected(invalid(call, key, "the arguments are " + found(call.args) + ", expected a map"));
    auto it = call.args.find(key);
    if (it == call.args.end())
        return std::unexpected(invalid(call, key, "command " + call.name + " missing required key " + std::string(key)));
    return &*it;
}

}  // namespace

std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(value.error());
    // A number or null is refused here too; no other type is turned into text.
    if (!(*value)->is_string()) return std::unexpected(invalid(call, key, "invalid type: " + found(**value) + ", expected a string"));
    return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const CommandCall& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(invalid(call, key, "invalid type: " + found(**value) + ", expected a boolean"));
    return (*value)->get<bool>();
}

std::expected<nlohmann::json, std::string> any_arg(const CommandCall& call, std::string_view key) {
    auto value = lookup(call, key);
    if (!value) return std::unexpected(value.error());
    // Copies the value out, so the result no longer depends on the call.
    return **value;
}

}  // namespace vantrel
