#include "bridge/agent_launch.h"

#include "text/ascii.h"
#include "text/hex.h"

namespace vantrel {

namespace {

constexpr std::string_view LOOPBACK_HOSTS[] = {"127.0.0.1", "::1", "localhost"};

std::string_view strip_all(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

}  // namespace

std::string host_of(std::string_view rest) {
    auto authority = rest.substr(0, rest.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    const auto close = authority.find(']');
    if (authority.starts_with('[') && close != std::string_view::npos)
        host = authority.substr(1, close - 1);
    else
        host = authority.substr(0, authority.find(':'));
    return ascii_lower(host);
}

std::string dispatch_url(std::string_view base, std::uint64_t project_id, std::string_view dispatch_id) {
    return std::string(base) + "/api/projects/" + std::to_string(project_id) + "/dispatches/" +
           percent_encode(dispatch_id) + "/launch";
}

std::optional<AllowedLaunch> allowed_launch(std::string_view api_base, std::string_view default_base,
                                            std::uint64_t project_id, std::string_view dispatch_id) {
    const bool http = api_base.starts_with("http://"), https = api_base.starts_with("https://");
    if (!http && !https) return std::nullopt;
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    // Parsed once, by the client's own parser: a text such as "http://a:1?@b" names host a to
    // the client, whatever another reading makes of it.
    auto url = ParsedUrl::parse(dispatch_url(api_base, project_id, dispatch_id));
    if (!url || url->scheme() != (http ? "http" : "https")) return std::nullopt;
    const std::string host = url->host();
    bool allowed = false;
    if (http) {
        for (const auto loopback : LOOPBACK_HOSTS) allowed = allowed || host == loopback;
    } else {
        const auto api_host = host_of(strip_all(strip_all(default_base, "https://"), "http://"));
        allowed = !api_host.empty() && host == api_host;
    }
    if (!allowed) return std::nullopt;
    return AllowedLaunch{std::string(api_base), std::move(*url)};
}

std::vector<std::string> collect_argv(const nlohmann::json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const auto& element : array)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

std::string SupervisePayload::to_json() const {
    nlohmann::json payload = nlohmann::json::object();
    payload["dispatch_id"] = dispatch_id;
    payload["marker"] = marker;
    payload["project_id"] = project_id;
    payload["run_id"] = run_id;
    return payload.dump();
}

std::expected<SupervisePayload, std::string> parse_supervise(const nlohmann::json& launch, std::uint64_t project_id) {
    if (!launch.is_object() || !launch.contains("supervise"))
        return std::unexpected(
            "the launch spec carries no supervise block \u2014 that Vantrel build does not supervise launches");
    static const nlohmann::json no_members = nlohmann::json::object();
    const auto& member = launch.at("supervise");
    const auto& block = member.is_object() ? member : no_members;

    const auto run_id = block.find("run_id");
    if (run_id == block.end() || !run_id->is_string() || run_id->get_ref<const std::string&>().empty()) {
        const auto why = block.find("why");
        if (why != block.end() && why->is_string()) return std::unexpected(why->get<std::string>());
        return std::unexpected("the launch spec named no run id");
    }

    SupervisePayload payload;
    payload.run_id = run_id->get<std::string>();
    payload.project_id = project_id;
    const auto dispatch = block.find("dispatch_id");
    payload.dispatch_id = dispatch != block.end() ? *dispatch : nlohmann::json(nullptr);
    const auto marker = block.find("marker");
    payload.marker = marker != block.end() && marker->is_string() ? marker->get<std::string>() : payload.run_id;
    return payload;
}

}  // namespace vantrel
