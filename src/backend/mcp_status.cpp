#include "backend/mcp_status.h"

#include "backend/backend_config.h"
#include "backend/backend_log.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "text/text_forms.h"
#include "text/utc_time.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

constexpr std::size_t DETAIL_CHARS = 300;

constexpr std::string_view THIS_COMPUTER[] = {"127.0.0.1", "::1", "localhost"};

std::string refusal_detail(const HttpResponse& response) {
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object()) {
        for (const char* member : {"error", "detail", "reason"}) {
            auto it = body.find(member);
            if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return first_chars(it->get<std::string>(), DETAIL_CHARS);
        }
    }
    auto text = first_chars(utf8_lossy(response.body), DETAIL_CHARS);
    return text.empty() ? "HTTP " + std::to_string(response.status) : text;
}

std::string modified_text(std::filesystem::file_time_type when) {
    const auto since_epoch = std::chrono::file_clock::to_sys(when).time_since_epoch();
    return extended_time(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::optional<ParsedUrl> key_check_url(std::string_view api_base) {
    auto url = ParsedUrl::parse(std::string(api_base) + std::string(KEY_CHECK_PATH));
    if (!url) return std::nullopt;
    const std::string scheme = url->scheme();
    if (scheme == "https") return std::move(*url);
    if (scheme != "http") return std::nullopt;
    const std::string host = url->host();
    for (const auto name : THIS_COMPUTER)
        if (host == name) return std::move(*url);
    return std::nullopt;
}

void KeyVerdicts::record(const std::string& key, KeyVerdict verdict) {
    std::lock_guard lock(mutex_);
    by_key_[key] = {next_++, std::move(verdict)};
    if (by_key_.size() > KEPT) {
        auto oldest = by_key_.begin();
        for (auto it = by_key_.begin(); it != by_key_.end(); ++it)
            if (it->second.first < oldest->second.first) oldest = it;
        by_key_.erase(oldest);
    }
}

std::optional<KeyVerdict> KeyVerdicts::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second.second;
}

KeyVerdict check_key_with_hosted(std::string_view api_base, const std::string& key, std::chrono::milliseconds limit) {
    KeyVerdict verdict;
    verdict.checked_at = extended_time(static_cast<std::int64_t>(unix_seconds_now()));
    auto url = key_check_url(api_base);
    if (!url) {
        verdict.verdict = "unreachable";
        verdict.detail = "not checked: the key goes only to an https address, or to http on this computer, not to " +
                         std::string(api_base);
        return verdict;
    }
    HttpRequest request;
    request.url = std::string(api_base) + std::string(KEY_CHECK_PATH);
    request.parsed_url = std::move(*url);
    request.headers = {{"authorization", "Bearer " + key}, {"accept", "application/json"}};
    request.timeout = limit;
    // A redirect could carry the key somewhere else.
    request.max_redirects = 0;
    auto response = http_send(request);
    if (!response) {
        verdict.verdict = "unreachable";
        verdict.detail = response.error();
        return verdict;
    }
    if (response->status == 401 || response->status == 403) {
        verdict.verdict = "rejected";
        verdict.detail = refusal_detail(*response);
        return verdict;
    }
    if (response->status < 200 || response->status > 299) {
        verdict.verdict = "unreachable";
        verdict.detail = "HTTP " + std::to_string(response->status);
        return verdict;
    }
    verdict.verdict = "accepted";
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_object()) {
        if (auto it = body.find("scope"); it != body.end() && it->is_string()) verdict.scope = it->get<std::string>();
        if (auto it = body.find("github_allowed"); it != body.end() && it->is_boolean())
            verdict.github_allowed = it->get<bool>();
    }
    return verdict;
}

nlohmann::json mcp_status_reply(const KeyInventory& inventory, const std::optional<KeyVerdict>& last) {
    using Source = KeyInventory::Source;
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = true;
    reply["has_token"] = inventory.has_key();
    if (inventory.source == Source::Environment) reply["source"] = "environment";
    if (inventory.source == Source::File) {
        reply["source"] = "file";
        reply["key_file"] = inventory.files[inventory.file_in_use].name;
    }
    if (inventory.has_key() && last) {
        reply["last"] = {{"verdict", last->verdict}, {"detail", last->detail}, {"checked_at", last->checked_at}};
        if (last->verdict == "accepted") {
            if (last->scope) reply["scope"] = *last->scope;
            if (last->github_allowed) reply["github_allowed"] = *last->github_allowed;
        }
    }
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < inventory.files.size(); ++i) {
        const auto& file = inventory.files[i];
        // A file that holds no key is no stored key; the problems say what is wrong with it.
        if (!file.usable) continue;
        nlohmann::json entry = {{"name", file.name},
                                {"in_use", inventory.source == Source::File && inventory.file_in_use == i}};
        if (file.modified != std::filesystem::file_time_type{}) entry["modified"] = modified_text(file.modified);
        files.push_back(std::move(entry));
    }
    reply["token_files"] = std::move(files);
    reply["environment"] = {{"name", KEY_ENVIRONMENT_VARIABLE},
                            {"set", inventory.environment_set},
                            {"in_use", inventory.source == Source::Environment},
                            {"where", environment_source_phrase()}};
    reply["problems"] = inventory.problems;
    reply["key_folder"] = inventory.folder ? nlohmann::json(utf8_lossy(inventory.folder->string())) : nlohmann::json(nullptr);
    return reply;
}

}  // namespace vantrel
