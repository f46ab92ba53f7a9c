// The HTTP/1.1 server framework: a listener that accepts, and one coroutine per connection that
// reads a request head, asks the handler what to do with it, reads the body when the handler
// wants it (within the handler's limit), runs the handler and writes the reply, keeping the
// connection for the next request where HTTP allows. It knows no routes: the program that serves
// (the bridge, the sidecar) gives the handler.
//
// Threads: the I/O runs on one event loop per processor, each on its own thread, connections
// dealt out in turn; a connection lives on one loop. Work the handler marks as blocking runs on a
// separate pool, so slow file work, child processes and dialogs never hold up the I/O threads.
// The handler is called on the I/O threads, concurrently: it must be safe for that.
//
// No client can pin the server: every phase of a connection but the handler's own work has a
// time limit (HttpLimits), and a body a least rate too; connections stay below the descriptor
// limit, which is raised at start, and when they reach their cap the one that did nothing for the
// longest is closed, so a new request (GET /health, say) is still served; and request bodies in
// flight share one memory budget, past which a request gets 503 (the replies have one of their
// own, which the handlers that make large replies count: http/reply_budget.h). Where the handler
// can verify a caller (a token in the head: Admission::verify_caller), a body enters that budget
// only once its caller has passed; before, it is read only while it is small, within a small
// budget of its own, so that callers who show nothing cannot take the budget from those who do.
// A request head past a small allowance takes room from a budget of unfinished heads, and past
// it gets 503, so that heads which never end hold little, however many connections bring them.
// A chunked body's framing (a chunk-size line with its extensions, the trailers) counts as a
// head does: a piece of it longer than a head may be gets 400 (CHUNK_FRAMING_REFUSAL) and the
// connection is closed, so that framing which brings no body bytes holds no more than a head.
// Requests whose framing is ambiguous (a Transfer-Encoding other than exactly "chunked", one
// beside a Content-Length) or that lack their one Host header (HTTP/1.1) get 400 and the
// connection is closed, before the handler sees them.
//
// A failure that no reply shows is logged (to ServeOptions::log): an accept that got no
// connection ("accept failed: {error}"; accepting goes on a second later), a "100 Continue" that
// could not be written ("cannot send 100 Continue: {error}"; the connection ends) and a request
// body cut short ("request body cut short: {why}"). Each kind is logged the first time it comes
// and then only as a count now and then ("… (12 times in the last 60 s)"), so that a flood of
// one kind cannot fill the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http_types.h"
#include "http/reply_budget.h"
#include "program/clock_and_threads.h"

namespace vantrel {

// A listening socket, bound and not yet served. It keeps its own small I/O context until
// serve_http adopts the socket into the server's.
struct BoundListener {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::ip::tcp::acceptor acceptor;
};

// Why a listener could not be made: the address is taken, or another failure's text.
struct ListenFailure {
    bool address_in_use = false;
    std::string text;  // the system's error text
};

// A listener on the IPv4 address and port, with a backlog of 128. On Linux the address may be
// bound again while connections of an ended server linger in TIME_WAIT; a port another socket
// listens on stays taken.
std::expected<BoundListener, ListenFailure> bind_listener(std::string_view ipv4, std::uint16_t port);

// bind_listener on 127.0.0.1 (port 0: one the system picks), the failure as its text.
std::expected<BoundListener, std::string> bind_loopback_listener(std::uint16_t port);

// The port a bound listener listens on.
std::uint16_t listener_port(const BoundListener& listener);

// A request head as the server read it; the views stay valid until the reply is written.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    const Headers* headers = nullptr;
    std::optional<std::uint64_t> content_length;  // absent: no length given (chunked or none)
    bool has_body = false;                         // a body follows the head
};

// What the handler decided about a request from its head alone.
struct Admission {
    // The reply when the head settles the request: no body is read and nothing else runs.
    std::optional<Reply> answer;
    // Read the body (at most body_limit bytes) before running; otherwise `run` gets it empty.
    bool read_body = false;
    std::uint64_t body_limit = 0;
    // Cheap and never blocking: run on the connection's I/O thread instead of the pool.
    bool run_inline = false;
    // The request's work; may block unless run_inline. Called at most once. An exception
    // escaping it is logged as a fault and the connection dropped without a reply.
    std::function<Reply(const RequestHead& head, std::string body)> run;
    // In place of `run`: work that waits without blocking (a probe made on the event loop),
    // awaited on the connection's I/O thread. Gets no body.
    std::function<boost::asio::awaitable<Reply>(const RequestHead& head)> run_async;
    // Awaited on the connection's I/O thread before `run`, which it never blocks: what the request
    // must hold to run (a place under a cap, waited for), kept until its reply is written or
    // dropped; or the reply that answers the request instead (none came in time).
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<void>, Reply>>()> hold_first;
    // The reply when the body could not be read: over the limit, or broken off (its text).
    std::function<Reply(bool too_large, std::string_view transport_error)> refuse_body;
    // Whether the caller may have its body held beyond what any caller may (its token verified,
    // say): asked, on the blocking pool, before a body is read past HttpLimits::unverified_body,
    // or at all when its declared length is more than that or the bodies of callers not verified
    // yet leave no room for it. Nothing when it may, and the body then counts in the shared
    // budget; else the reply that answers the request instead, the rest of the body unread and
    // the connection closed. Empty: a body has no caller to verify and counts in the shared
    // budget alone.
    std::function<std::optional<Reply>()> verify_caller;
};

// An exception escaping the handler or any function of its Admission is logged as a fault
// ("PANIC: " and its panic text, to ServeOptions::log) and ends that connection without a reply;
// the server goes on serving the others.
using RequestHandler = std::function<Admission(const RequestHead& head)>;

// The limits that keep a connection from holding the server. Times are how long a phase may
// take (the head: in all) or go without progress (a body, a reply, a kept-alive wait).
struct HttpLimits {
    std::chrono::milliseconds head{30'000};            // from the head's first byte to its end
    std::chrono::milliseconds body_progress{30'000};   // between two reads of a request body
    // And whatever the reads' spacing, a body (or a body skipped after the reply) brings at least
    // body_window_bytes, or the rest of it, within each body_window: a client that sends a byte
    // now and then keeps no connection for long.
    std::chrono::milliseconds body_window{10'000};
    std::uint64_t body_window_bytes = 64 * 1024;
    std::chrono::milliseconds idle{60'000};            // waiting for a request (or the first byte of one)
    std::chrono::milliseconds write_progress{60'000};  // between two writes of a reply
    std::size_t max_connections = 4096;                // further below the descriptor limit when it is low
    std::uint64_t body_budget = 512ull << 20;          // bytes of request bodies held at once
    // Before its caller is verified (Admission::verify_caller), a body is read only up to
    // unverified_body bytes, and such bodies share unverified_budget, apart from body_budget and
    // each counted for its declared length (a body of unknown length for unverified_body) from
    // its start: callers that show no token hold at most this much, with any number of
    // connections, and cannot take the budget of those that do.
    std::uint64_t unverified_body = 64 * 1024;
    std::uint64_t unverified_budget = 16ull << 20;
    // Bytes that replies under way may hold (http/reply_budget.h): counted by the handlers that
    // make large replies, with the server's buffers for them (streamed_body_buffer_bytes). A
    // hundred replies of large files, each written at full speed, fit.
    std::uint64_t reply_budget = DEFAULT_REPLY_BUDGET;
    // Room that request heads not yet ended hold past a small allowance each (8 KiB, which an
    // ordinary head fits in): a head that needs more when it is taken gets 503
    // (HEAD_BUDGET_REFUSAL), so that heads which never end hold little, however many come.
    std::uint64_t head_budget = 16ull << 20;
};

// The defaults, each replaced by QV_HTTP_LIMITS where it names one: "head_ms=…,body_ms=…,
// body_window_ms=…,body_window_bytes=…,idle_ms=…,write_ms=…,connections=…,body_budget=…,
// unverified_body=…,unverified_budget=…,reply_budget=…,head_budget=…" (any of them, in any
// order; others are ignored). Shorter limits are for tests.
HttpLimits http_limits_from_environment();

// The rooms in which the server asks a streamed body (Reply::streamed) for its bytes. It keeps two
// in memory while it writes the body, one being written while the next is made: large enough that
// a piece costs far more than the steps around it (a write, a trip to the pool), small enough to
// stay in the processor's caches; twice the size measured no faster.
inline constexpr std::size_t STREAMED_BODY_PIECE = 512 * 1024;

// What the server holds while it writes a streamed body of `size` bytes (Reply::streamed): its
// buffers, beside what the body's source holds itself.
std::uint64_t streamed_body_buffer_bytes(std::uint64_t size);

// The reply to a request whose body would take the bodies in flight past their budget.
inline constexpr std::string_view BODY_BUDGET_REFUSAL = "the server is busy: too many request bodies in flight";

// The reply (503) to a request head past its allowance when unfinished heads hold their budget.
inline constexpr std::string_view HEAD_BUDGET_REFUSAL = "the server is busy: too many long request heads in flight";

// The reply (400) to a chunked body whose chunk-size line, with its extensions, or whose trailers
// run past 64 KiB: framing that brings no body bytes is held whole until it ends, so it is
// bounded as a head is.
inline constexpr std::string_view CHUNK_FRAMING_REFUSAL =
    "bad request body: a chunk-size line or the trailers are longer than 64 KiB";

struct ServeOptions {
    unsigned io_threads = 0;  // 0: one per processor this process may run on
    unsigned blocking_threads = 32;
    // Called once the listener is adopted, just before the first accept.
    std::function<void()> on_listening;
    // Where a handler's fault and the server's own failures are reported; empty: the bridge log.
    // A program with a log of its own (the sidecar) keeps them there.
    std::function<void(std::string_view)> log;
    // The time by which a failure that repeats is counted rather than logged each time; null:
    // real_clock_and_threads().
    ClockAndThreads* clock = nullptr;
    // Absent: http_limits_from_environment(), read when serving starts.
    std::optional<HttpLimits> limits;
};

// Serves on the calling thread (and its worker threads) until the server ends, which it normally
// never does. The error texts are "listener nonblocking failed: {}", "listener adopt failed: {}"
// and "serve failed: {}".
std::expected<void, std::string> serve_http(BoundListener listener, RequestHandler handler, ServeOptions options = {});

}  // namespace vantrel
