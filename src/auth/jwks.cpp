#include "auth/jwks.h"

#include "json/records.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/stderr.h"
#include "program/hosted_service.h"
#include "text/white_space.h"
#include "text/base64.h"

namespace vantrel {

namespace {

constexpr const char* DEVELOPMENT_JWKS_URL = "http://localhost:8000/api/auth/bridge/jwks";

void report_bad_key(const std::string& url, const std::string& error) {
    write_stderr("[bridge] bad EC key in " + url + ": " + error + "\n");
}

}  // namespace

std::vector<std::string> jwks_urls(bool development) {
    std::vector<std::string> urls;
    if (auto list = env_text("BRIDGE_JWKS_URLS")) {
        std::string_view rest(*list);
        while (true) {
            auto comma = rest.find(',');
            auto piece = trim_white(rest.substr(0, comma));
            if (!piece.empty()) urls.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return urls;
    }
    if (auto single = env_text("BRIDGE_JWKS_URL")) urls.push_back(*single);
    else urls.emplace_back(HOSTED_JWKS_URL);
    if (development) urls.emplace_back(DEVELOPMENT_JWKS_URL);
    return urls;
}

std::expected<KeyList, std::string> fetch_jwks(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_redirects = 10;
    auto response = http_send(request);
    if (!response) {
        // A body that broke off after the head is a read failure, reported like a bad document.
        if (response.error().starts_with("error decoding response body")) return std::unexpected("jwks parse failed: " + response.error());
        return std::unexpected("jwks GET failed: " + response.error());
    }
    // The status is not looked at: any response whose body is a key set is used.
    auto document = decode_jwks(response->body);
    if (!document) return std::unexpected("jwks parse failed: error decoding response body: " + document.error());

    KeyList keys;
    for (const auto& jwk : document->keys) {
        auto x = decode_base64url(jwk.x);
        if (!x) {
            report_bad_key(url, "Base64 error: " + x.error());
            continue;
        }
        auto y = decode_base64url(jwk.y);
        if (!y) {
            report_bad_key(url, "Base64 error: " + y.error());
            continue;
        }
        std::string point;
        point.reserve(1 + x->size() + y->size());
        point.push_back('\x04');
        point += *x;
        point += *y;
        keys.push_back(EcPublicKey::from_uncompressed_point(point));
    }
    return keys;
}

}  // namespace vantrel
