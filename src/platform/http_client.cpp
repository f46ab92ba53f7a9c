// loopback_get, on the platform's TCP client: the same on every system.
#include "platform/http_client.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/os_error.h"
#include "platform/tcp_client.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

// The time left until the deadline, at least 1 ms (a zero time limit means none to the system).
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    // Rounding up keeps a remainder of 0.4 ms at 1 ms instead of truncating it to 0. A deadline
    // already passed gives 0 or less, which is lifted to 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now());
    return left.count() < 1 ? std::chrono::milliseconds(1) : left;
}

std::string io_error_text(int code) {
    // A read or write that ran out of time reports "try again"; say what happened instead.
    if (is_would_block_error(code)) code = timed_out_code();
    return os_error_text(code);
}

// Skips blanks, reads one token, and does this twice. "HTTP/1.0 200 OK" gives "200". A head that
// is only "HTTP/1.0" leaves start equal to the end of the text, so the result is empty.
std::string_view second_token(std::string_view head) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t i = 0;
    for (int token = 0; token < 2; ++token) {
        while (i < head.size() && blank(head[i])) ++i;
        std::size_t start = i;
        while (i < head.size() && !blank(head[i])) ++i;
        if (token == 1) return head.substr(start, i - start);
    }
    return {};
}

}  // namespace

std::expected<LoopbackReply, std::string> loopback_get(std::uint16_t port, std::string_view path,
                                                       std::chrono::milliseconds timeout, std::size_t limit) {
    // The deadline is fixed before connecting, so the writes and reads share whatever time the
    // connect left.
    const auto deadline = monotonic_now() + timeout;
    auto connection = TcpClient::connect("127.0.0.1", port, timeout);
    if (!connection) return std::unexpected(io_error_text(connection.error()));

    std::string request = "GET ";
    request.append(path).append(" HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string_view unsent = request;
    while (!unsent.empty()) {
        // Limits are reset before each call, so every blocking write waits at most for the
        // remaining time and not a fresh full timeout.
        connection->set_timeouts(left_until(deadline), left_until(deadline));
        auto written = connection->write_some(unsent);
        if (!written) return std::unexpected(io_error_text(written.error()));
        // A write that sends nothing would otherwise loop forever.
        if (*written == 0) return std::unexpected("failed to write whole buffer");
        unsent.remove_prefix(*written);
    }

    std::string bytes;
    char buffer[16 * 1024];
    // The limit counts head and body together. With a limit of 20000, the reads ask for at most
    // 16384 bytes and then 3616. A limit of 0 reads nothing and ends as "malformed HTTP response".
    while (bytes.size() < limit) {
        // This check is needed because left_until never goes below 1 ms. Without it, a peer
        // sending a byte each millisecond could run past the deadline.
        if (monotonic_now() >= deadline) return std::unexpected(io_error_text(timed_out_code()));
        connection->set_timeouts(left_until(deadline), left_until(deadline));
        auto got = connection->read_some(buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (!got) return std::unexpected(io_error_text(got.error()));
        // A read of 0 bytes means the peer closed the connection, which marks the end of the
        // reply.
        if (*got == 0) break;
        bytes.append(buffer, *got);
    }

    // The split works on the converted text, so the offsets below refer to the text and not to the
    // received bytes.
    const std::string text = utf8_lossy(bytes);
    const auto separator = text.find("\r\n\r\n");
    if (separator == std::string::npos) return std::unexpected("malformed HTTP response");
    // Adding 4 skips the CR LF CR LF, so the body starts right after the blank line.
    return LoopbackReply{std::string(second_token(std::string_view(text).substr(0, separator))),
                         text.substr(separator + 4)};
}

}  // namespace vantrel
