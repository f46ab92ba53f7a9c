#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "http/blocking_pool.h"
#include "log/bridge_log.h"
#include "log/panic.h"
#include "platform/descriptor_limit.h"
#include "platform/env.h"
#include "platform/listen_address.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/process_info.h"
#include "program/clock_and_threads.h"
#include "text/ascii.h"
#include "text/white_space.h"

namespace vantrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

constexpr auto nothrow_await = asio::as_tuple(asio::use_awaitable);

// Request heads larger than this are refused (431); bearer tokens are far smaller.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// What a connection's buffer may hold while a request head comes without taking room from the
// budget of unfinished heads (HttpLimits::head_budget): an ordinary head, a bearer token and all,
// fits. Past it the buffer takes room from the budget a step at a time as it fills, so that
// heads that never end, however many, hold no more than their allowances and that budget.
constexpr std::size_t HEAD_ALLOWANCE = 8 * 1024;
constexpr std::size_t HEAD_ROOM_STEP = 8 * 1024;
// The most bytes of a chunked body's framing that wait to be parsed at once: a chunk-size line
// with its extensions, or the last chunk with the trailers, which are fields as a head's are.
// Beast holds such a piece in the connection's buffer until it ends, with no bound of its own.
constexpr std::size_t CHUNK_FRAMING_LIMIT = HEADER_LIMIT;
// An unread body up to this size is skipped after the reply so the connection can be kept.
constexpr std::uint64_t DRAIN_LIMIT = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the client
// sees the reply rather than a reset.
constexpr auto LINGER = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// What a connection is doing, for its time limit and for the choice of one to close when the
// connections reach their cap.
enum class Phase {
    Idle,     // waiting for a request
    Head,     // reading a request head
    Body,     // reading a request body
    Handler,  // the handler works on the request: no limit, never closed for the cap
    Write,    // writing a reply
};

struct Connection;

// Takes bytes from a budget that the connections share; false (nothing taken) when that would go
// past its limit.
bool take_from(std::atomic<std::uint64_t>& in_flight, std::uint64_t limit, std::uint64_t bytes) {
    if (in_flight.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit) {
        in_flight.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// The connections of one event loop, touched only on that loop's thread: a sweep closes those
// past their deadline, and one that did nothing for the longest is closed on request.
struct LoopConnections {
    explicit LoopConnections(asio::io_context& loop) : sweep(loop) {}
    std::list<Connection*> open;
    asio::steady_timer sweep;
};

// Writes a line where the server's lines go: the given log, else the bridge log.
void write_line(const std::function<void(std::string_view)>& log, std::string_view line) {
    if (log) log(line);
    else bridge_log(line);
}

// The failures that no reply shows (an accept that got no connection, an interim reply that
// could not be written, a request body cut short), each reported where the server's lines go
// through fail(). A kind (what failed and the error) is logged the first time it comes; after
// that its failures are counted, and a line with the count is written when one comes at least
// FIRST_QUIET after the kind's last line, the wait doubling with each such line up to
// LONGEST_QUIET: a kind that floods (a descriptor shortage that lasts, a client that cuts every
// body short) writes a few lines an hour, not one per failure. Kinds are few (the three failures
// times the system's error codes), so each is kept for the server's life. Safe on any thread;
// the lock is not held while a line is written.
class FailureLog {
public:
    static constexpr std::chrono::minutes FIRST_QUIET{1};
    static constexpr std::chrono::hours LONGEST_QUIET{1};

    FailureLog(std::function<void(std::string_view)> log, ClockAndThreads& clock) : log_(std::move(log)), clock_(clock) {}

    void fail(std::string_view what, std::string_view error) {
        std::string line = std::string(what).append(": ").append(error);
        const auto now = clock_.now();
        {
            std::lock_guard lock(mutex_);
            auto [kind, first] = kinds_.try_emplace(line);
            Kind& k = kind->second;
            if (!first) {
                ++k.unreported;
                if (now - k.last_line < k.quiet) return;
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - k.last_line).count();
                line += " (" + std::to_string(k.unreported) + (k.unreported == 1 ? " time" : " times") +
                        " in the last " + std::to_string(seconds) + " s)";
                k.unreported = 0;
                k.quiet = std::min<Clock::duration>(k.quiet * 2, LONGEST_QUIET);
            }
            k.last_line = now;
        }
        write_line(log_, line);
    }

private:
    struct Kind {
        Clock::time_point last_line;
        Clock::duration quiet = FIRST_QUIET;
        std::uint64_t unreported = 0;  // failures since the last line
    };

    std::function<void(std::string_view)> log_;
    ClockAndThreads& clock_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;  // by their first line
};

struct ServerContext {
    ServerContext(RequestHandler h, BlockingPool& pool, std::function<void(std::string_view)> l, HttpLimits lim,
                  ClockAndThreads& clock)
        : handler(std::move(h)), blocking(pool), log(std::move(l)), limits(lim), failures(log, clock) {}

    RequestHandler handler;
    BlockingPool& blocking;
    std::function<void(std::string_view)> log;
    HttpLimits limits;
    FailureLog failures;
    std::size_t max_connections = 0;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> bodies_in_flight{0};
    std::atomic<std::uint64_t> unverified_in_flight{0};  // apart: those of callers not verified yet
    std::atomic<std::uint64_t> heads_in_flight{0};       // room taken by heads past their allowance
    std::vector<std::unique_ptr<LoopConnections>> loops;  // as many as event loops, in their order
};

// Logs the fault being handled, as the panic hook logs one. Call it only inside a catch block.
void log_fault(const ServerContext& ctx) { write_line(ctx.log, "PANIC: " + current_fault_description()); }

// The completion of a connection's or the accept loop's coroutine: a fault that escaped it
// (rather than vanishing with the coroutine, as a detached one does) is logged. The connection
// it ends is closed by then.
struct LogEscapedFault {
    std::shared_ptr<ServerContext> ctx;
    void operator()(std::exception_ptr fault) const {
        if (!fault) return;
        try {
            std::rethrow_exception(fault);
        } catch (...) {
            log_fault(*ctx);
        }
    }
};

std::string os_error_text_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// Beast reads a message in steps of at most 64 KiB. For a body of many megabytes that is a
// thousand reads, each a wake-up of this loop and a system call, which together cost more than
// the bytes themselves; while such a body is read, the connection's buffer allows larger steps.
struct ConnectionBuffer : beast::flat_buffer {
    std::size_t body_step = 0;  // 0: Beast's own read sizes
    // While a head is read: the budget of unfinished heads, and the room taken from it.
    std::atomic<std::uint64_t>* heads_in_flight = nullptr;
    std::uint64_t head_budget = 0;
    std::size_t head_room = 0;

    // A full buffer whose head has not ended takes a step more room from the budget, if it can.
    void grow_for_head() {
        if (!heads_in_flight || size() < max_size()) return;
        if (!take_from(*heads_in_flight, head_budget, HEAD_ROOM_STEP)) return;
        head_room += HEAD_ROOM_STEP;
        max_size(max_size() + HEAD_ROOM_STEP);
    }
};

// Found by Beast (argument-dependent lookup) in place of its own choice of read size, which is
// `usual` below.
std::size_t read_size_helper(ConnectionBuffer& buffer, std::size_t max_size) {
    buffer.grow_for_head();
    // Nothing more fits once a bounded buffer is full: Beast then fails the read (buffer_overflow).
    const std::size_t limit = buffer.max_size() > buffer.size() ? buffer.max_size() - buffer.size() : 0;
    const std::size_t usual =
        std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), std::min(max_size, limit));
    return std::max(usual, std::min(buffer.body_step, limit));
}

constexpr std::uint64_t LARGE_BODY_STEP = 1024 * 1024;

// A buffer's bound when nothing bounds it but the memory there is.
constexpr std::size_t UNBOUNDED_BUFFER = std::allocator_traits<std::allocator<char>>::max_size(std::allocator<char>());

using Parser = http::request_parser<http::string_body>;

struct Connection {
    Connection(tcp::socket s, std::shared_ptr<ServerContext> c, LoopConnections& l)
        : socket(std::move(s)), ctx(std::move(c)), loop(l) {
        where = loop.open.insert(loop.open.end(), this);
        ctx->connections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() {
        loop.open.erase(where);
        ctx->connections.fetch_sub(1, std::memory_order_relaxed);
        release_body_bytes();
        end_head_bound();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Enters a phase with a deadline; the loop's sweep closes the socket once it has passed.
    void enter(Phase next, Clock::time_point until) {
        phase = next;
        deadline = until;
        last_activity = Clock::now();
    }
    // Progress within a phase: the deadline moves on by the phase's allowance.
    void progressed(std::chrono::milliseconds allowance) {
        last_activity = Clock::now();
        deadline = last_activity + allowance;
    }
    void enter_with(Phase next, std::chrono::milliseconds allowance) { enter(next, Clock::now() + allowance); }

    // A body begins to come: each read within the body's allowance, and a window's worth of bytes
    // within each window, the first from now.
    void enter_body() {
        phase = Phase::Body;
        last_activity = window_start = Clock::now();
        window_bytes = 0;
        deadline = body_deadline();
    }
    // Bytes of a body came. Once they make a window's worth, the next window begins.
    void body_arrived(std::size_t bytes) {
        last_activity = Clock::now();
        window_bytes += bytes;
        if (window_bytes >= ctx->limits.body_window_bytes) {
            window_start = last_activity;
            window_bytes = 0;
        }
        deadline = body_deadline();
    }
    Clock::time_point body_deadline() const {
        return std::min(last_activity + ctx->limits.body_progress, window_start + ctx->limits.body_window);
    }
    // Whether the body's time ran out at the end of a window, rather than between two reads.
    bool window_ran_out() const { return deadline == window_start + ctx->limits.body_window; }

    // Takes bytes of a request body from the shared budget (take_unverified_bytes: from that of
    // the bodies whose caller is not verified yet); false (nothing taken) when that would go past it.
    bool take_body_bytes(std::uint64_t bytes) {
        if (!take_from(ctx->bodies_in_flight, ctx->limits.body_budget, bytes)) return false;
        body_bytes += bytes;
        return true;
    }
    bool take_unverified_bytes(std::uint64_t bytes) {
        if (!take_from(ctx->unverified_in_flight, ctx->limits.unverified_budget, bytes)) return false;
        unverified_bytes += bytes;
        return true;
    }
    void release_unverified_bytes() {
        ctx->unverified_in_flight.fetch_sub(unverified_bytes, std::memory_order_relaxed);
        unverified_bytes = 0;
    }
    void release_body_bytes() {
        ctx->bodies_in_flight.fetch_sub(body_bytes, std::memory_order_relaxed);
        body_bytes = 0;
        release_unverified_bytes();
    }

    // While a head is read, the buffer stays within HEAD_ALLOWANCE but for the room it takes
    // from the budget of unfinished heads; room that earlier requests left is given back first.
    void begin_head_bound() {
        if (buffer.capacity() > HEAD_ALLOWANCE) buffer.shrink_to_fit();
        buffer.max_size(std::max(HEAD_ALLOWANCE, buffer.size()));
        buffer.heads_in_flight = &ctx->heads_in_flight;
        buffer.head_budget = ctx->limits.head_budget;
    }
    void end_head_bound() {
        if (!buffer.heads_in_flight) return;
        ctx->heads_in_flight.fetch_sub(buffer.head_room, std::memory_order_relaxed);
        buffer.heads_in_flight = nullptr;
        buffer.head_room = 0;
        buffer.max_size(UNBOUNDED_BUFFER);
        // What came after the head stays; the room of a long head does not.
        if (buffer.capacity() > HEAD_ALLOWANCE) buffer.shrink_to_fit();
    }

    tcp::socket socket;
    ConnectionBuffer buffer;
    std::shared_ptr<ServerContext> ctx;
    LoopConnections& loop;
    std::list<Connection*>::iterator where;
    Phase phase = Phase::Idle;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point last_activity = Clock::now();
    std::uint64_t body_bytes = 0;        // taken from the budget for the request being read
    std::uint64_t unverified_bytes = 0;  // taken from the budget of unverified bodies for it instead
    // The window of the body being read, and the bytes that came in it.
    Clock::time_point window_start;
    std::uint64_t window_bytes = 0;
};

// Closes the connections of the loop whose deadline has passed, then looks again after a
// fraction of the shortest limit.
void sweep_connections(LoopConnections& loop, Clock::duration every) {
    loop.sweep.expires_after(every);
    loop.sweep.async_wait([&loop, every](boost::system::error_code ec) {
        if (ec) return;
        const auto now = Clock::now();
        for (Connection* conn : loop.open) {
            if (conn->phase != Phase::Handler && conn->deadline <= now) {
                boost::system::error_code ignored;
                conn->socket.close(ignored);  // its pending read or write ends with an error
            }
        }
        sweep_connections(loop, every);
    });
}

// Closes the connection of the loop that did nothing for the longest, if one is not busy in
// its handler.
void close_least_active(LoopConnections& loop) {
    Connection* oldest = nullptr;
    for (Connection* conn : loop.open) {
        if (conn->phase == Phase::Handler || !conn->socket.is_open()) continue;
        if (!oldest || conn->last_activity < oldest->last_activity) oldest = conn;
    }
    if (!oldest) return;
    boost::system::error_code ignored;
    oldest->socket.close(ignored);
}



// The head's fields and target, owned for the request's life, and the view the handler gets.
struct ReceivedHead {
    Headers headers;
    std::string target;
    RequestHead view;

    explicit ReceivedHead(const Parser& parser) {
        const auto& req = parser.get();
        for (const auto& field : req) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        target = std::string(req.target());
        view.method = req.method_string();
        view.target = target;
        view.headers = &headers;
        if (auto length = parser.content_length()) view.content_length = *length;
        view.has_body = !parser.is_done();
    }
    ReceivedHead(const ReceivedHead&) = delete;
    ReceivedHead& operator=(const ReceivedHead&) = delete;
};

bool status_has_no_body(unsigned status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Writes the bytes whole, in steps each of which must come within the reply's allowance.
awaitable<bool> write_all(Connection& conn, std::span<const char> bytes) {
    const auto allowance = conn.ctx->limits.write_progress;
    while (!bytes.empty()) {
        auto [ec, n] = co_await conn.socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), nothrow_await);
        if (ec) co_return false;
        conn.progressed(allowance);
        bytes = bytes.subspan(n);
    }
    co_return true;
}

// The next piece of a streamed body: its length, or why the body cannot be completed. Made on
// the event loop when the source can make it without waiting (a file's bytes in memory
// already), else on the blocking pool: handing each piece to another thread and back costs more
// than making it from memory.
awaitable<std::expected<std::size_t, std::string>> fill_piece(Connection& conn, BodySource& source,
                                                              std::span<char> room) {
    auto made = source.fill(room, false);
    if (!made || *made > 0) co_return made;
    co_return co_await conn.ctx->blocking.run([&] { return source.fill(room, true); });
}

// Writes a streamed body after its head: each piece is written while the next one is made. A
// source that fails (or ends early) is logged and the connection ends without the rest of the
// body, which the client then sees cut short. False when the connection ends.
awaitable<bool> write_streamed_body(Connection& conn, BodySource& source) {
    using namespace asio::experimental::awaitable_operators;
    const std::uint64_t size = source.size();
    if (size == 0) co_return true;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, STREAMED_BODY_PIECE));
    // Not zeroed: every byte written is one the source made.
    auto current = std::make_unique_for_overwrite<char[]>(piece);
    auto next = size > piece ? std::make_unique_for_overwrite<char[]>(piece) : nullptr;
    const auto allowance = conn.ctx->limits.write_progress;
    auto failed = [&](std::string_view why) { write_line(conn.ctx->log, "reply cut short: " + std::string(why)); };
    auto made = co_await fill_piece(conn, source, std::span(current.get(), piece));
    std::uint64_t sent = 0;
    for (;;) {
        if (!made || *made == 0 || *made > size - sent) {
            failed(!made         ? made.error()
                   : *made == 0 ? "the body ended before its length"
                                : "the body ran past its length");
            co_return false;
        }
        const std::size_t length = *made;
        if (sent + length == size) co_return co_await write_all(conn, std::span(current.get(), length));
        // While the next piece is made the connection waits on the server's own work, which has
        // no time limit, not on the client.
        auto write_piece = [&]() -> awaitable<bool> {
            const bool ok = co_await write_all(conn, std::span(current.get(), length));
            if (ok) conn.enter(Phase::Handler, Clock::time_point::max());
            co_return ok;
        };
        auto [written, following] = co_await (write_piece() && fill_piece(conn, source, std::span(next.get(), piece)));
        if (!written) co_return false;
        conn.enter_with(Phase::Write, allowance);
        sent += length;
        made = std::move(following);
        std::swap(current, next);
    }
}

awaitable<bool> write_reply(Connection& conn, Reply reply, bool head_request, bool keep_alive, bool http10 = false) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    const bool has_body = !status_has_no_body(reply.status);
    const bool streamed = has_body && reply.streamed && !head_request;
    if (has_body) {
        const std::uint64_t length = reply.streamed ? reply.streamed->size() : reply.body.size();
        res.set(http::field::content_length, std::to_string(length));
        if (!head_request && !reply.streamed) res.body() = std::move(reply.body);
    }
    if (!keep_alive) res.set(http::field::connection, "close");
    else if (http10) res.set(http::field::connection, "keep-alive");  // 1.0 closes unless told
    http::response_serializer<http::string_body> serializer(res);
    // Piece by piece, so that a client that stops reading runs out of time.
    const auto allowance = conn.ctx->limits.write_progress;
    conn.enter_with(Phase::Write, allowance);
    // The head alone when the body is streamed after it.
    if (streamed) serializer.split(true);
    while (streamed ? !serializer.is_header_done() : !serializer.is_done()) {
        auto [ec, n] = co_await http::async_write_some(conn.socket, serializer, nothrow_await);
        if (ec) co_return false;
        conn.progressed(allowance);
    }
    // `reply` (and what it holds) lives until the streamed body has been written or dropped.
    if (streamed) co_return co_await write_streamed_body(conn, *reply.streamed);
    co_return true;
}

// Half-closes, then reads and drops what the client still sends for a moment, then closes.
awaitable<void> close_gracefully(Connection& conn) {
    tcp::socket& socket = conn.socket;
    conn.enter(Phase::Write, Clock::now() + 2 * LINGER);  // the linger has its own end
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(LINGER);
    // The timer's handler may be queued with success already when a read ends the linger first
    // (the client closed as the second ran out): cancel() no longer stops it then, and by the
    // time it runs the connection, its socket with it, may be gone.
    auto lingering = std::make_shared<bool>(true);
    timer.async_wait([&socket, lingering](boost::system::error_code ec) {
        boost::system::error_code ignore;
        if (!ec && *lingering) socket.cancel(ignore);
    });
    // Small: every connection that closes keeps it for the linger, and what it reads is dropped.
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow_await);
        if (ec) break;
    }
    *lingering = false;
    timer.cancel();
    socket.close(ignored);
}

// Reads the next request head. False when the connection ends here: closed between requests
// (the normal end), out of time, or a broken head, which gets the answer an HTTP server gives
// first.
awaitable<bool> read_head(Connection& conn, Parser& parser) {
    conn.begin_head_bound();
    struct EndBound {
        Connection& conn;
        ~EndBound() { conn.end_head_bound(); }
    } end_bound{conn};
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // the handler sets the limit once it wants the body
    const HttpLimits& limits = conn.ctx->limits;
    if (conn.buffer.size() == 0) {
        // Waiting for a request is idle time; from its first byte on, the head has its own limit.
        conn.enter_with(Phase::Idle, limits.idle);
        auto room = conn.buffer.prepare(beast::read_size(conn.buffer, HEADER_LIMIT));
        auto [ec, n] = co_await conn.socket.async_read_some(room, nothrow_await);
        if (ec) co_return false;
        conn.buffer.commit(n);
    }
    conn.enter_with(Phase::Head, limits.head);
    auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, parser, nothrow_await);
    if (!ec) co_return true;
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Reply bad;
        if (ec == http::error::buffer_overflow) bad = text_reply(503, std::string(HEAD_BUDGET_REFUSAL));
        else bad.status = ec == http::error::header_limit ? 431 : 400;
        conn.end_head_bound();  // its room is not kept while the refusal goes out
        co_await write_reply(conn, std::move(bad), false, false);
        co_await close_gracefully(conn);
    }
    co_return false;
}

bool is_decimal(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Why a request's framing or hosts make it unsafe to serve: a Transfer-Encoding other than
// exactly "chunked" (which another reader might frame differently, so that the body smuggles a
// request), one beside a Content-Length or in HTTP/1.0; a Content-Length that is not one plain
// number; a Host header missing (HTTP/1.1) or repeated. Such a request gets 400 and the
// connection is closed.
bool framing_is_ambiguous(const Parser& parser) {
    const auto& req = parser.get();
    int encodings = 0, lengths = 0, hosts = 0;
    bool chunked_only = true, plain_length = true;
    for (const auto& field : req) {
        const auto name = field.name_string();
        if (ascii_equals_ignoring_case(name, "transfer-encoding")) {
            ++encodings;
            // Exactly: the parser has taken the white space around the value off already, and a
            // wider notion of white space than its own would frame differently from it.
            chunked_only = chunked_only && ascii_equals_ignoring_case(field.value(), "chunked");
        } else if (ascii_equals_ignoring_case(name, "content-length")) {
            ++lengths;
            plain_length = plain_length && is_decimal(field.value());
        } else if (ascii_equals_ignoring_case(name, "host")) {
            ++hosts;
        }
    }
    if (encodings > 0 && (encodings > 1 || !chunked_only || lengths > 0 || req.version() < 11)) return true;
    if (lengths > 1 || !plain_length) return true;
    return hosts > 1 || (hosts == 0 && req.version() >= 11);
}

// What one request came to before its reply is written.
struct Outcome {
    Reply reply;
    bool must_close = false;  // the connection cannot carry another request
    bool dropped = false;     // the handler faulted, or the connection broke: close without a reply
};

// Tells a client that waits for "100 Continue" before it sends the body to send it. False when
// that cannot be written: the connection is broken, and ends without a reply.
awaitable<bool> send_continue_if_expected(Connection& conn, const RequestHead& head) {
    auto expect = first_header(*head.headers, "expect");
    if (!expect || !header_equals(*expect, "100-continue")) co_return true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    conn.enter_with(Phase::Write, conn.ctx->limits.write_progress);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(cont), nothrow_await);
    if (!ec) co_return true;
    conn.ctx->failures.fail("cannot send 100 Continue", os_error_text_of(ec));
    co_return false;
}

// Why a body read ended early, for the log: the connection's time limit (the sweep then closed
// the socket, and the read only sees it closed), or the read's error.
std::string body_failure_text(const Connection& conn, const boost::system::error_code& ec) {
    if (conn.deadline <= Clock::now() && conn.window_ran_out()) {
        const auto& limits = conn.ctx->limits;
        return "fewer than " + std::to_string(limits.body_window_bytes) + " bytes within " +
               std::to_string(limits.body_window.count()) + " ms";
    }
    if (conn.deadline <= Clock::now()) return "no progress within the time limit";
    if (ec == http::error::partial_message || ec == asio::error::eof) return "the client closed the connection";
    return os_error_text_of(ec);
}

// Asks whether the request's caller may have its body held beyond what any caller may (on the
// blocking pool: a signature to check, a line to log). Nothing when it may; else the reply that
// answers the request instead.
awaitable<std::optional<Reply>> verify_caller(Connection& conn, const Admission& admission) {
    // The server's own work: no time limit runs against the client meanwhile.
    conn.enter(Phase::Handler, Clock::time_point::max());
    co_return co_await conn.ctx->blocking.run([&] { return admission.verify_caller(); });
}

// Takes the place of a body among those of callers not verified yet, before its first byte: its
// length, or for a body of unknown length the most such a body may have. False when its length
// is more than that, or no room is left: its caller must then pass before any of it is read.
bool admit_unverified(Connection& conn, const Parser& parser) {
    const HttpLimits& limits = conn.ctx->limits;
    const std::uint64_t most = parser.content_length().value_or(limits.unverified_body);
    return most <= limits.unverified_body && conn.take_unverified_bytes(most);
}

// Reads the body the handler asked for: in pieces, each of which must come within the body's
// time limits. A body whose caller is not verified (`verified` false) has its place among such
// bodies already; one of unknown length that grows past what they may have goes on only once its
// caller has passed. A verified body's bytes must fit in the budget of bodies in flight as they
// come. The body, or the refusal when it could not be read (the handler's for a body over its
// limit or broken off, the caller's refusal, BODY_BUDGET_REFUSAL past the budget,
// CHUNK_FRAMING_REFUSAL for a chunked body's framing past its bound). A body broken
// off is logged (FailureLog): the handler's refusal may reach no one.
awaitable<std::expected<std::string, Reply>> read_body(Connection& conn, Parser& parser, const Admission& admission,
                                                       bool verified) {
    const HttpLimits& limits = conn.ctx->limits;
    conn.enter_body();
    parser.body_limit(admission.body_limit);
    // A chunk-size line or the trailers are held whole until they end, whoever sends them and
    // however few body bytes they bring: the buffer stays within CHUNK_FRAMING_LIMIT (beyond it
    // only by what came in with the head), and a piece that would need more is refused.
    if (!parser.content_length()) conn.buffer.max_size(std::max(CHUNK_FRAMING_LIMIT, conn.buffer.size()));
    const std::uint64_t length = parser.content_length().value_or(0);
    // Large pages only: the client may never send all it declared, so memory is committed as
    // the bytes arrive, not for the declared length up front.
    if (length <= admission.body_limit) reserve_large(parser.get().body(), static_cast<std::size_t>(length), false);
    const std::uint64_t step = std::min(length, LARGE_BODY_STEP);
    if (step > 65536) conn.buffer.body_step = static_cast<std::size_t>(step);
    boost::system::error_code ec;
    bool over_budget = false;
    std::optional<Reply> refused;
    while (!parser.is_done()) {
        auto [read_ec, n] = co_await http::async_read_some(conn.socket, conn.buffer, parser, nothrow_await);
        if (read_ec) {
            ec = read_ec;
            break;
        }
        conn.body_arrived(n);
        const std::uint64_t held = parser.get().body().size();
        if (!verified) {
            if (held <= limits.unverified_body) continue;
            refused = co_await verify_caller(conn, admission);
            if (refused) break;
            verified = true;
            conn.release_unverified_bytes();
            conn.enter_body();  // the time of the check was the server's
        }
        if (held > conn.body_bytes && !conn.take_body_bytes(held - conn.body_bytes)) {
            over_budget = true;
            break;
        }
    }
    conn.buffer.max_size(UNBOUNDED_BUFFER);
    if (conn.buffer.body_step != 0) {
        // Beast's steps again, and the large room is not kept for the connection's idle life.
        conn.buffer.body_step = 0;
        conn.buffer.shrink_to_fit();
    }
    if (over_budget || refused) {
        parser.get().body() = std::string();
        conn.release_body_bytes();
        if (refused) co_return std::unexpected(std::move(*refused));
        co_return std::unexpected(text_reply(503, std::string(BODY_BUDGET_REFUSAL)));
    }
    if (ec == http::error::buffer_overflow)
        co_return std::unexpected(text_reply(400, std::string(CHUNK_FRAMING_REFUSAL)));
    if (ec) {
        const bool too_large = ec == http::error::body_limit;
        if (!too_large) conn.ctx->failures.fail("request body cut short", body_failure_text(conn, ec));
        co_return std::unexpected(admission.refuse_body(too_large, ec.message()));
    }
    co_return std::move(parser.get().body());
}

// Runs the handler's work where the admission says, with the body (empty when none was read),
// once what it must hold first is held.
awaitable<Reply> run_handler(Connection& conn, const Admission& admission, const RequestHead& head,
                             std::string body) {
    std::shared_ptr<void> held;
    if (admission.hold_first) {
        auto hold = co_await admission.hold_first();
        if (!hold) co_return std::move(hold.error());
        held = std::move(*hold);
    }
    Reply reply;
    if (admission.run_async) reply = co_await admission.run_async(head);
    else if (admission.run_inline) reply = admission.run(head, std::move(body));
    else reply = co_await conn.ctx->blocking.run([&] { return admission.run(head, std::move(body)); });
    if (held) {
        reply.hold = reply.hold ? std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                                      std::move(held), std::move(reply.hold))
                                : std::move(held);
    }
    co_return reply;
}

awaitable<Outcome> handle_request(Connection& conn, Parser& parser, Admission& admission, const RequestHead& head) {
    Outcome out;
    if (admission.answer) {
        out.reply = std::move(*admission.answer);
        co_return out;
    }
    std::string body;
    if (admission.read_body && !parser.is_done()) {
        // A caller that must pass before its body is read is refused before it is told to send it.
        bool verified = !admission.verify_caller;
        if (!verified && !admit_unverified(conn, parser)) {
            if (auto refused = co_await verify_caller(conn, admission)) {
                out.reply = std::move(*refused);
                out.must_close = true;
                co_return out;
            }
            verified = true;
        }
        if (!co_await send_continue_if_expected(conn, head)) {
            out.dropped = true;
            co_return out;
        }
        auto read = co_await read_body(conn, parser, admission, verified);
        if (!read) {
            conn.release_body_bytes();
            out.reply = std::move(read.error());
            out.must_close = true;
            co_return out;
        }
        body = std::move(*read);
    }
    conn.enter(Phase::Handler, Clock::time_point::max());
    try {
        out.reply = co_await run_handler(conn, admission, head, std::move(body));
    } catch (...) {
        log_fault(*conn.ctx);
        out.dropped = true;
    }
    conn.release_body_bytes();  // the handler is done with the body
    co_return out;
}

// Writes the reply, then either closes the connection or makes it ready for the next request
// (skipping a small unread body). False when the connection ends.
awaitable<bool> finish_request(Connection& conn, Parser& parser, Outcome outcome) {
    const auto& req = parser.get();
    const bool body_pending = !parser.is_done() && !outcome.must_close;
    const bool drain = body_pending && parser.content_length() && *parser.content_length() <= DRAIN_LIMIT;
    const bool keep = req.keep_alive() && !outcome.must_close && (!body_pending || drain);
    // A reply to HEAD never carries its body, whoever answered (a refusal included).
    const bool head_request = req.method() == http::verb::head;
    if (!co_await write_reply(conn, std::move(outcome.reply), head_request, keep, req.version() == 10))
        co_return false;
    if (!keep) {
        co_await close_gracefully(conn);
        co_return false;
    }
    if (drain) {
        parser.body_limit(DRAIN_LIMIT);
        conn.enter_body();
        while (!parser.is_done()) {
            auto [ec, n] = co_await http::async_read_some(conn.socket, conn.buffer, parser, nothrow_await);
            if (ec) co_return false;
            conn.body_arrived(n);
            // Dropped as it comes: no budget counts a skipped body, whoever sends it, so the
            // parser's string (reserved for the whole declared length) must not keep it.
            parser.get().body() = std::string();
        }
    }
    co_return true;
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx, LoopConnections& loop) {
    Connection conn(std::move(socket), std::move(ctx), loop);
    boost::system::error_code ignored;
    conn.socket.set_option(tcp::no_delay(true), ignored);
    for (;;) {
        Parser parser;
        if (!co_await read_head(conn, parser)) co_return;
        if (framing_is_ambiguous(parser)) {
            Reply bad;
            bad.status = 400;
            co_await write_reply(conn, std::move(bad), false, false);
            co_await close_gracefully(conn);
            co_return;
        }
        ReceivedHead head(parser);
        Admission admission = conn.ctx->handler(head.view);
        Outcome outcome = co_await handle_request(conn, parser, admission, head.view);
        if (outcome.dropped) co_return;
        if (!co_await finish_request(conn, parser, std::move(outcome))) co_return;
    }
}

bool is_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

// What one accept came to.
enum class Accepted {
    Served,  // a connection, now served on its loop, or one the client gave up on
    Failed,  // no connection for now (out of descriptors or memory, a fault; logged): wait, then go on
    Ended,   // the listener is closed: no connection can come any more
};

awaitable<Accepted> accept_one(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                               const std::shared_ptr<ServerContext>& ctx, std::size_t index,
                               boost::system::error_code& failure) {
    auto& loop = *loops[index];
    auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), nothrow_await);
    if (!ec) {
        // At the cap, each loop closes the connection that did nothing for the longest, so
        // that this one (and the next) can be served.
        if (ctx->connections.load(std::memory_order_relaxed) >= ctx->max_connections) {
            for (std::size_t i = 0; i < loops.size(); ++i) {
                asio::post(*loops[i], [connections = ctx->loops[i].get()] { close_least_active(*connections); });
            }
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), ctx, *ctx->loops[index]), LogEscapedFault{ctx});
        co_return Accepted::Served;
    }
    if (ec == asio::error::operation_aborted) co_return Accepted::Ended;
    if (is_connection_error(ec)) co_return Accepted::Served;
    if (!acceptor.is_open()) {
        failure = ec;
        co_return Accepted::Ended;
    }
    ctx->failures.fail("accept failed", os_error_text_of(ec));
    co_return Accepted::Failed;
}

// Accepts until the listener is closed. A failure here (no descriptor or memory for a
// connection, a fault while one is set up) is logged and accepting goes on after a second, when
// what was short may be back: the process must not run on with a server that no longer serves.
awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                            std::shared_ptr<ServerContext> ctx, boost::system::error_code& failure) {
    std::size_t next = 0;
    for (;;) {
        // Each connection lives on one event loop, each loop on one thread: no locks between
        // the connections of different loops and no strand needed within one.
        const std::size_t index = next++ % loops.size();
        Accepted accepted = Accepted::Failed;
        try {
            accepted = co_await accept_one(acceptor, loops, ctx, index, failure);
        } catch (...) {
            log_fault(*ctx);
        }
        if (accepted == Accepted::Ended) co_return;
        if (accepted == Accepted::Served) continue;
        // Wait before the next try instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(nothrow_await);
    }
}

// The most connections to keep open: the configured cap, and below the descriptor limit by a
// reserve for the program's own files, pipes and a new connection.
std::size_t connection_cap(std::size_t configured, std::uint64_t descriptor_limit) {
    if (descriptor_limit == 0) return configured;
    const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 8);
    const std::uint64_t below = descriptor_limit > reserve ? descriptor_limit - reserve : 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(configured, below));
}

// How often a loop looks for connections past their deadline: a quarter of the shortest limit,
// between 10 ms and a second.
Clock::duration sweep_interval(const HttpLimits& limits) {
    const auto shortest =
        std::min({limits.head, limits.body_progress, limits.body_window, limits.idle, limits.write_progress});
    return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

HttpLimits http_limits_from_environment() {
    HttpLimits limits;
    auto text = env_text("QV_HTTP_LIMITS");
    if (!text) return limits;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = trim_white(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim_white(item.substr(0, equals)), value = trim_white(item.substr(equals + 1));
        std::uint64_t number = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end != value.data() + value.size() || number == 0) continue;
        const std::chrono::milliseconds ms(static_cast<std::chrono::milliseconds::rep>(number));
        if (key == "head_ms") limits.head = ms;
        else if (key == "body_ms") limits.body_progress = ms;
        else if (key == "body_window_ms") limits.body_window = ms;
        else if (key == "body_window_bytes") limits.body_window_bytes = number;
        else if (key == "idle_ms") limits.idle = ms;
        else if (key == "write_ms") limits.write_progress = ms;
        else if (key == "connections") limits.max_connections = static_cast<std::size_t>(number);
        else if (key == "body_budget") limits.body_budget = number;
        else if (key == "unverified_body") limits.unverified_body = number;
        else if (key == "unverified_budget") limits.unverified_budget = number;
        else if (key == "reply_budget") limits.reply_budget = number;
        else if (key == "head_budget") limits.head_budget = number;
    }
    return limits;
}

std::uint64_t streamed_body_buffer_bytes(std::uint64_t size) {
    // As write_streamed_body allocates them: one piece, and a second for a body of more.
    return size > STREAMED_BODY_PIECE ? 2 * STREAMED_BODY_PIECE : size;
}

std::expected<BoundListener, ListenFailure> bind_listener(std::string_view ipv4, std::uint16_t port) {
    auto context = std::make_unique<asio::io_context>(1);
    tcp::acceptor acceptor(*context);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(std::string(ipv4), ec);
    if (ec) return std::unexpected(ListenFailure{false, os_error_text_of(ec)});
    acceptor.open(tcp::v4(), ec);
    // Bound again at once after a restart, and never shared with a second listener.
    if (!ec) {
        if (const int code = claim_listen_address(static_cast<std::uintptr_t>(acceptor.native_handle())))
            ec.assign(code, asio::error::get_system_category());
    }
    if (!ec) acceptor.bind(tcp::endpoint(address, port), ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return BoundListener{std::move(context), std::move(acceptor)};
    return std::unexpected(ListenFailure{ec == asio::error::address_in_use, os_error_text_of(ec)});
}

std::expected<BoundListener, std::string> bind_loopback_listener(std::uint16_t port) {
    auto bound = bind_listener("127.0.0.1", port);
    if (!bound) return std::unexpected(std::move(bound.error().text));
    return std::move(*bound);
}

std::uint16_t listener_port(const BoundListener& listener) {
    boost::system::error_code ec;
    auto endpoint = listener.acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::expected<void, std::string> serve_http(BoundListener listener, RequestHandler handler, ServeOptions options) {
    unsigned io_threads = options.io_threads ? options.io_threads : available_processors();
    // The first loop is the listener's own context: handing its socket to another one would need
    // a release from the completion port, which Windows offers only from 8.1 on and Wine not at all.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    loops.push_back(std::move(listener.context));
    for (unsigned i = 1; i < io_threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *loops[0];

    boost::system::error_code ec;
    // Declared after the loops, so that it closes before its context goes.
    tcp::acceptor acceptor(std::move(listener.acceptor));
    acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected("listener nonblocking failed: " + os_error_text_of(ec));

    BlockingPool blocking(options.blocking_threads);
    auto ctx = std::make_shared<ServerContext>(std::move(handler), blocking, std::move(options.log),
                                               options.limits ? *options.limits : http_limits_from_environment(),
                                               options.clock ? *options.clock : real_clock_and_threads());
    ctx->max_connections = connection_cap(ctx->limits.max_connections, raise_descriptor_limit());
    for (auto& loop : loops) ctx->loops.push_back(std::make_unique<LoopConnections>(*loop));
    const auto sweep_every = sweep_interval(ctx->limits);
    for (auto& connections : ctx->loops) sweep_connections(*connections, sweep_every);
    if (options.on_listening) options.on_listening();

    boost::system::error_code failure;
    // Once no connection can come any more, the sweeps stop too, so that each loop ends with its
    // last connection.
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await accept_loop(acceptor, loops, ctx, failure);
            for (auto& connections : ctx->loops)
                asio::post(connections->sweep.get_executor(), [&sweep = connections->sweep] { sweep.cancel(); });
        },
        LogEscapedFault{ctx});
    std::vector<std::thread> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    for (unsigned i = 1; i < io_threads; ++i) {
        keep_running.push_back(asio::make_work_guard(*loops[i]));
        workers.emplace_back([&loop = *loops[i]] { loop.run(); });
    }
    io.run();
    keep_running.clear();
    for (auto& worker : workers) worker.join();
    blocking.join();
    if (failure) return std::unexpected("serve failed: " + os_error_text_of(failure));
    return {};
}

}  // namespace vantrel
