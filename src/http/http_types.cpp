/*
 * Header lookups, reply builders and the loopback host check, all matching header names without
 * regard to ASCII case.
 */
#include "http/http_types.h"

#include "text/ascii.h"

namespace vantrel {

bool header_equals(std::string_view a, std::string_view b) { return ascii_equals_ignoring_case(a, b); }

std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        // The first match wins, and later headers of the same name are ignored.
        if (header_equals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

void Reply::set_header(std::string_view name, std::string_view value) {
    for (auto& [k, v] : headers) {
        // Only the first header of this name is replaced, and it keeps its place.
        if (header_equals(k, name)) {
            v = std::string(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(value));
}

Reply text_reply(unsigned status, std::string text) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", std::string(TEXT_PLAIN));
    r.body = std::move(text);
    return r;
}

Reply json_reply(unsigned status, const nlohmann::json& value) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    // Compact output; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

std::vector<std::string_view> request_hosts(const Headers& headers, std::string_view target) {
    std::vector<std::string_view> hosts;
    for (const auto& [name, value] : headers) {
        if (header_equals(name, "host")) hosts.emplace_back(value);
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && ascii_equals_ignoring_case(target.substr(0, scheme.size()), scheme)) {
            auto authority = target.substr(scheme.size());
            hosts.push_back(authority.substr(0, authority.find_first_of("/?#")));
            break;
        }
    }
    return hosts;
}

bool route_answers(RouteMethod route, std::string_view method) {
    if (route == RouteMethod::Post) return method == "POST";
    return method == "GET" || method == "HEAD";
}

bool host_allowed(std::string_view host) {
    std::string_view name = host;
    std::optional<std::string_view> port;
    // A bracketed IPv6 name keeps its brackets, so "[::1]:80" gives "[::1]" and "80"; anything
    // after ']' but a colon is refused.
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        auto rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port) {
        // A port of one to five digits is accepted, and "localhost:" is refused.
        if (port->empty() || port->size() > 5) return false;
        for (char c : *port) {
            if (c < '0' || c > '9') return false;
        }
    }
    // Only "localhost" ignores case; both addresses must match exactly.
    return name == "127.0.0.1" || name == "[::1]" || ascii_equals_ignoring_case(name, "localhost");
}

}  // namespace vantrel
