#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Header lines of every response arrive here, redirects included; only the last response's
// headers are kept, so a new status line starts the list afresh.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();
        return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::string send_error(const std::string& url, const char* detail) {
    std::string text = "error sending request for url (" + url + ")";
    if (detail && *detail) text.append(": ").append(detail);
    return text;
}

// A part of a parsed URL; empty when it has none.
std::string url_part(void* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(static_cast<CURLU*>(handle), part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::expected<ParsedUrl, std::string> ParsedUrl::parse(const std::string& text) {
    CURLU* handle = curl_url();
    if (!handle) return std::unexpected(std::string("out of memory"));
    ParsedUrl url(handle);
    if (auto rc = curl_url_set(handle, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(std::string(curl_url_strerror(rc)));
    return url;
}

ParsedUrl::ParsedUrl(const ParsedUrl& other) : handle_(other.handle_ ? curl_url_dup(static_cast<CURLU*>(other.handle_)) : nullptr) {}

ParsedUrl& ParsedUrl::operator=(const ParsedUrl& other) {
    if (this != &other) {
        ParsedUrl copy(other);
        std::swap(handle_, copy.handle_);
    }
    return *this;
}

ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

ParsedUrl::~ParsedUrl() {
    if (handle_) curl_url_cleanup(static_cast<CURLU*>(handle_));
}

std::string ParsedUrl::scheme() const { return lower_ascii(url_part(handle_, CURLUPART_SCHEME)); }

std::string ParsedUrl::host() const {
    std::string host = lower_ascii(url_part(handle_, CURLUPART_HOST));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string ParsedUrl::text() const { return url_part(handle_, CURLUPART_URL); }

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(send_error(request.url, "cannot create the HTTP client"));
    CURL* c = curl.get();

    HttpResponse response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    std::vector<std::string> lines;
    // curl's own forms: "Name;" sends an empty value, "Name:" removes a header of curl's.
    for (const auto& [name, value] : request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    // No "Expect: 100-continue" round trip before a larger body: the peers answer at once.
    if (request.body) lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
        if (!extended) return std::unexpected(send_error(request.url, "out of memory"));
        header_list.release();
        header_list.reset(extended);
    }

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    if (request.parsed_url) curl_easy_setopt(c, CURLOPT_CURLU, static_cast<CURLU*>(request.parsed_url->handle()));
    else curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only web URLs: an address taken from the environment must not reach files or other schemes.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // timeouts must not use signals in a threaded program
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    // GET, POST and HEAD through their own options, so that a 303 (or a 301/302 after a POST)
    // turns the follow-up into a GET as browsers do; a custom method would stick to redirects.
    static const std::string empty_body;
    const std::string& body = request.body ? *request.body : empty_body;
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        const char* detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        // A response whose head arrived but whose body broke off is a body failure; a timeout
        // counts as a failed send wherever it struck.
        bool body_failure = status != 0 && rc != CURLE_OPERATION_TIMEDOUT &&
                            (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING ||
                             rc == CURLE_WRITE_ERROR);
        if (body_failure) return std::unexpected(std::string("error decoding response body: ") + detail);
        return std::unexpected(send_error(request.url, detail));
    }
    response.status = status;
    return response;
}

}  // namespace vantrel
