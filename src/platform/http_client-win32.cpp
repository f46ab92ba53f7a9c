/*
 * Sends HTTP and HTTPS requests through WinHTTP and backs ParsedUrl with a heap-held UrlParts, so
 * a URL a caller checked once is the one requested. crack splits the text, and open_handles builds
 * the session, connection and request. send transmits and waits for the head, then read_head and
 * read_body fill the response. With a time limit, http_send runs perform on a detached thread that
 * shares an Exchange with it. On timeout the caller closes the published request handle, and
 * perform's release stops its own handle from closing it again.
 */
#include "platform/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/os_error.h"
#include "platform/win32_support.h"

namespace vantrel {

namespace {

// What WinHttpCrackUrl read from a URL; the request is made from these parts alone.
struct UrlParts {
    // The scheme decides the secure flag; host is kept lowercased and without IPv6 brackets, as
    // handed to WinHttpConnect.
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
    // The URL text exactly as given, which ParsedUrl::text returns and scheme() reads.
    std::string text;
};

std::expected<UrlParts, std::string> crack(const std::string& text) {
    const std::wstring url = to_wide(text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Nonzero lengths with null pointers make WinHttpCrackUrl point into `url` instead of copying,
    // so the parts are copied out below while `url` is still alive.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return std::unexpected(std::string("malformed URL"));
    UrlParts out;
    out.scheme = parts.nScheme;
    out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    out.port = parts.nPort;
    out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (out.path.empty()) out.path = L"/";
    std::string scheme = out.scheme == INTERNET_SCHEME_HTTPS ? "https" : out.scheme == INTERNET_SCHEME_HTTP ? "http" : "";
    if (scheme.empty()) {
        std::wstring given(parts.lpszScheme, parts.dwSchemeLength);
        scheme = from_wide(given);
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string host = from_wide(out.host);
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "[::1]" becomes "::1" for WinHttpConnect and host(); the result is widened back below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The text as given: it is what the request names, and what a caller checked.
    out.text = text;
    out.host = to_wide(host);
    return out;
}

// Closes its WinHTTP handle when destroyed, unless the handle was set back to null first.
struct Internet {
    HINTERNET h = nullptr;
    ~Internet() {
        if (h) WinHttpCloseHandle(h);
    }
};

std::string send_error(const std::string& url, const std::string& detail) {
    std::string text = "error sending request for url (" + url + ")";
    if (!detail.empty()) text.append(": ").append(detail);
    return text;
}

// Known connection failures get short texts; any other code is reported as its number.
std::string winhttp_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT: return "operation timed out";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to server";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve host";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
        case ERROR_WINHTTP_REDIRECT_FAILED: return "too many redirects";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL: return "URL rejected";
        default: return "WinHTTP error " + std::to_string(code);
    }
}

// The headers of the final response, from its raw head (status line first, CRLF between lines).
std::vector<std::pair<std::string, std::string>> parse_headers(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Starting after the first CRLF skips the status line, and lines without a colon, such as the
    // blank line ending the head, are dropped. For example, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"
    // yields one pair, A and b.
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
        start += 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
        start = end;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

// One exchange's state, shared by the caller and the thread that runs the exchange. When the
// time limit passes first, the caller closes the request's handle (which ends a blocked WinHTTP
// call where the system supports it) and returns the timeout; the thread finishes on its own.
struct Exchange {
    std::mutex mutex;
    std::condition_variable finished;
    // done and result are written by the exchange's thread under mutex; the caller reads them once
    // finished is signalled.
    bool done = false;
    bool cancelled = false;  // the caller closed `request` and left
    // Published by perform once the request is open, so that a timed-out caller can close it; null
    // again after release.
    HINTERNET request = nullptr;
    // Starts as an empty error until the thread stores perform's outcome.
    std::expected<HttpResponse, std::string> result = std::unexpected(std::string());
};

std::expected<HttpResponse, std::string> perform(const HttpRequest& request, Exchange& exchange);

}  // namespace

namespace {

// Gives each step of the handle (resolving, connecting, sending, receiving) the request's time
// limit.
void set_time_limit(HINTERNET handle, const HttpRequest& request) {
    if (!request.timeout) return;
    // WinHttpSetTimeouts takes int milliseconds, so longer limits are clamped: 3,000,000,000 ms
    // becomes 2,147,483,647.
    const int ms = static_cast<int>(std::min<long long>(request.timeout->count(), 0x7FFFFFFF));
    // Each of resolve, connect, send and receive gets the same limit, so a whole exchange can take
    // longer than it.
    WinHttpSetTimeouts(handle, ms, ms, ms, ms);
}

// The handles of one exchange, closed in the reverse order of their opening.
struct RequestHandles {
    Internet session;
    Internet connection;
    Internet request;
};

// Opens the session, the connection to the URL's host and the request; the error is WinHTTP's.
std::expected<void, DWORD> open_handles(RequestHandles& handles, const HttpRequest& request, const UrlParts& url) {
    // The system proxy settings are not used; the agent string names the program.
    handles.session.h = WinHttpOpen(L"vantrel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!handles.session.h) return std::unexpected(GetLastError());
    set_time_limit(handles.session.h, request);
    handles.connection.h = WinHttpConnect(handles.session.h, url.host.c_str(), url.port, 0);
    if (!handles.connection.h) return std::unexpected(GetLastError());
    const std::wstring method = to_wide(request.method);
    handles.request.h = WinHttpOpenRequest(handles.connection.h, method.c_str(), url.path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           url.scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!handles.request.h) return std::unexpected(GetLastError());
    set_time_limit(handles.request.h, request);
    return {};
}

// Sets the redirect policy, sends the headers and the body, and waits for the response's head;
// false on a failure (GetLastError tells which).
bool send(HINTERNET handle, const HttpRequest& request) {
    // With redirects allowed, WinHTTP follows them at most max_redirects times, except from https
    // to http; with none allowed it never follows.
    DWORD policy = request.max_redirects > 0 ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (request.max_redirects > 0) {
        DWORD max = static_cast<DWORD>(request.max_redirects);
        WinHttpSetOption(handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max, sizeof max);
    }
    std::wstring header_text;
    // Names and values are widened and joined with CRLF; the -1 length below tells WinHTTP the
    // text ends at its terminator.
    for (const auto& [name, value] : request.headers) header_text += to_wide(name) + L": " + to_wide(value) + L"\r\n";
    // An absent body and an empty one both send no data, with a zero length.
    const std::string body = request.body.value_or("");
    return WinHttpSendRequest(handle, header_text.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_text.c_str(),
                              header_text.empty() ? 0 : static_cast<DWORD>(-1),
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) &&
           WinHttpReceiveResponse(handle, nullptr);
}

// The status and the headers of the final response.
void read_head(HINTERNET handle, HttpResponse& response) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    // The first query, with no buffer, only asks for the size in bytes; the second fills a wide
    // buffer of that size.
    DWORD head_bytes = 0;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &head_bytes,
                        WINHTTP_NO_HEADER_INDEX);
    if (head_bytes == 0) return;
    std::wstring head(head_bytes / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, head.data(),
                            &head_bytes, WINHTTP_NO_HEADER_INDEX)) {
        // On success head_bytes holds what was written, without the terminator, so the string is
        // cut to it.
        head.resize(head_bytes / sizeof(wchar_t));
        response.headers = parse_headers(from_wide(head));
    }
}

// Appends the whole body to `body`; false on a failure (GetLastError tells which).
bool read_body(HINTERNET handle, std::string& body) {
    // Each round asks how much has arrived and reads it onto the end; zero available marks the end
    // of the body.
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(handle, &available)) return false;
        if (available == 0) return true;
        const std::size_t before = body.size();
        body.resize(before + available);
        DWORD read = 0;
        if (!WinHttpReadData(handle, body.data() + before, available, &read)) return false;
        // Trims the space made for `available` back to what was actually read.
        body.resize(before + read);
    }
}

std::expected<HttpResponse, std::string> perform(const HttpRequest& request, Exchange& exchange) {
    // The URL a caller checked, as it was read then; else the text, read once here.
    std::expected<UrlParts, std::string> cracked = request.parsed_url
                                                       ? UrlParts(*static_cast<UrlParts*>(request.parsed_url->handle()))
                                                       : crack(request.url);
    // Only web URLs: an address taken from the environment must not reach files or other schemes.
    if (!cracked || (cracked->scheme != INTERNET_SCHEME_HTTP && cracked->scheme != INTERNET_SCHEME_HTTPS))
        return std::unexpected(send_error(request.url, "URL rejected"));
    RequestHandles handles;
    if (auto opened = open_handles(handles, request, *cracked); !opened)
        return std::unexpected(send_error(request.url, winhttp_error(opened.error())));
    Internet& req = handles.request;
    {
        std::lock_guard lock(exchange.mutex);
        // The caller timed out before the handle was published: return at once, and the handles
        // close here because the caller never saw them.
        if (exchange.cancelled) return std::unexpected(std::string());
        exchange.request = req.h;
    }
    // After the caller gave up, the handle is its to close.
    auto release = [&] {
        std::lock_guard lock(exchange.mutex);
        // The caller already closed this handle, so forgetting it keeps the Internet destructor
        // from closing it a second time.
        if (exchange.cancelled) req.h = nullptr;
        exchange.request = nullptr;
    };
    auto failed = [&](bool in_body) -> std::string {
        // The error code is read before release takes the lock.
        const DWORD code = GetLastError();
        release();
        return in_body ? "error decoding response body: " + winhttp_error(code)
                       : send_error(request.url, winhttp_error(code));
    };
    // A failure before the head arrived is a send error, and one while reading the body is a body
    // error, with the same texts as the curl client.
    if (!send(req.h, request)) return std::unexpected(failed(false));
    HttpResponse response;
    read_head(req.h, response);
    // A HEAD response has no body to read.
    if (request.method != "HEAD" && !read_body(req.h, response.body)) return std::unexpected(failed(true));
    release();
    return response;
}

}  // namespace

std::expected<ParsedUrl, std::string> ParsedUrl::parse(const std::string& text) {
    auto parts = crack(text);
    if (!parts) return std::unexpected(parts.error());
    // The ParsedUrl owns the heap UrlParts and deletes it in its destructor.
    return ParsedUrl(new UrlParts(std::move(*parts)));
}

ParsedUrl::ParsedUrl(const ParsedUrl& other)
    : handle_(other.handle_ ? new UrlParts(*static_cast<UrlParts*>(other.handle_)) : nullptr) {}

ParsedUrl& ParsedUrl::operator=(const ParsedUrl& other) {
    if (this != &other) {
        ParsedUrl copy(other);
        std::swap(handle_, copy.handle_);
    }
    return *this;
}

ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
    // Swapping hands this object's old parts to `other`, whose destructor frees them.
    std::swap(handle_, other.handle_);
    return *this;
}

ParsedUrl::~ParsedUrl() { delete static_cast<UrlParts*>(handle_); }

std::string ParsedUrl::scheme() const {
    const auto& parts = *static_cast<UrlParts*>(handle_);
    std::string scheme = parts.text.substr(0, parts.text.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string ParsedUrl::host() const { return from_wide(static_cast<UrlParts*>(handle_)->host); }

std::string ParsedUrl::text() const { return static_cast<UrlParts*>(handle_)->text; }

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    // Without a limit the exchange runs on the caller's thread, and nothing can cancel it.
    if (!request.timeout) {
        Exchange exchange;
        return perform(request, exchange);
    }
    // Shared, so that the detached thread keeps the Exchange alive after a timed-out caller has
    // returned.
    auto exchange = std::make_shared<Exchange>();
    try {
        // The request is copied into the thread for the same reason: the caller's copy may be gone
        // before perform ends.
        std::thread([exchange, request] {
            auto result = perform(request, *exchange);
            std::lock_guard lock(exchange->mutex);
            exchange->result = std::move(result);
            exchange->done = true;
            exchange->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(send_error(request.url, "cannot start the request's thread"));
    }
    std::unique_lock lock(exchange->mutex);
    // The predicate guards against spurious wake-ups and against a thread that finished before the
    // wait began.
    if (exchange->finished.wait_for(lock, *request.timeout, [&] { return exchange->done; }))
        return std::move(exchange->result);
    // This runs while still holding the lock. So perform either sees cancelled before publishing
    // its handle and returns, or sees it in release and forgets the handle closed here.
    exchange->cancelled = true;
    // Closing the handle ends a blocked WinHTTP call where the system supports it; the thread's
    // result is then never read.
    if (exchange->request) WinHttpCloseHandle(exchange->request);
    return std::unexpected(send_error(request.url, winhttp_error(ERROR_WINHTTP_TIMEOUT)));
}

}  // namespace vantrel
