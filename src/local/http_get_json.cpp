/*
 * Fetches one JSON value from a loopback port. loopback_get does the exchange within the size cap,
 * any status but "200" becomes "HTTP {status}", and a parse failure becomes "bad JSON: " plus the
 * parser's text.
 */
#include "local/http_get_json.h"

#include "platform/http_client.h"

namespace vantrel {

namespace {

// Drops everything up to and including the first "] " when the text begins with '['. Any other
// text passes unchanged, e.g. "[a] b" gives "b".
std::string parser_message(const char* what) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag.
    std::string_view text(what);
    if (text.starts_with('[')) {
        auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return std::string(text);
}

}  // namespace

std::expected<nlohmann::json, std::string> http_get_json(std::uint16_t port, std::string_view path,
                                                         std::chrono::milliseconds timeout) {
    auto reply = loopback_get(port, path, timeout, HTTP_GET_JSON_LIMIT);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status != "200") return std::unexpected("HTTP " + reply->status);
    try {
        return nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("bad JSON: " + parser_message(e.what()));
    }
}

}  // namespace vantrel
