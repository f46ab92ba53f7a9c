#include "bridge/server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "auth/jwks.h"
#include "bridge/bridge_log.h"
#include "bridge/panic.h"
#include "bridge/router.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/process_info.h"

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
// An unread body up to this size is skipped after the reply so the connection can be kept.
constexpr std::uint64_t DRAIN_LIMIT = 1024 * 1024;
// How long a closing connection keeps reading what the client still sends, so that the client
// sees the reply rather than a reset.
constexpr auto LINGER = std::chrono::seconds(1);

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

std::optional<KeyList> load_keys() {
    KeyList collected;
    for (const auto& url : jwks_urls()) {
        auto keys = fetch_jwks(url);
        if (!keys) {
            write_stderr("[bridge] JWKS skip " + url + ": " + keys.error() + "\n");
            continue;
        }
        write_stderr("[bridge] JWKS loaded from " + url + " (" + std::to_string(keys->size()) + " key(s))\n");
        collected.insert(collected.end(), keys->begin(), keys->end());
    }
    if (collected.empty()) {
        bridge_log("no JWKS reachable (no JWKS reachable); FS endpoints 503 until a backend is up");
        return std::nullopt;
    }
    return collected;
}

struct ServerContext {
    BridgeRouter router;
    asio::thread_pool& blocking;
};

void log_handler_fault() {
    try {
        throw;
    } catch (const Fault& fault) {
        bridge_log("PANIC: " + panic_description(fault.what(), fault.where()));
    } catch (const std::exception& e) {
        bridge_log("PANIC: panicked at <unknown>:0:0:\n" + std::string(e.what()));
    } catch (...) {
        bridge_log("PANIC: panicked at <unknown>:0:0:\nunknown fault");
    }
}

std::string os_error_text_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// Beast reads a message in steps of at most 64 KiB. For a body of many megabytes that is a
// thousand reads, each a wake-up of this loop and a system call, which together cost more than
// the bytes themselves; while such a body is read, the connection's buffer allows larger steps.
struct ConnectionBuffer : beast::flat_buffer {
    std::size_t body_step = 0;  // 0: Beast's own read sizes
};

// Found by Beast (argument-dependent lookup) in place of its own choice of read size, which is
// `usual` below.
std::size_t read_size_helper(ConnectionBuffer& buffer, std::size_t max_size) {
    const std::size_t limit = buffer.max_size() - buffer.size();
    const std::size_t usual =
        std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), std::min(max_size, limit));
    return std::max(usual, std::min(buffer.body_step, limit));
}

constexpr std::uint64_t LARGE_BODY_STEP = 1024 * 1024;

// The request body as a std::string, like http::string_body, except that a declared length is
// reserved as a large buffer: a body of many megabytes then fills without a page fault per page.
struct RequestBody : http::string_body {
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>& head, value_type& body) : body_(body), plain_(head, body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            // Large pages only: the client may never send all it declared, so memory is
            // committed as the bytes arrive, not for the declared length up front.
            if (length && *length <= BRIDGE_BODY_LIMIT)
                reserve_large(body_, static_cast<std::size_t>(*length), /*map_now=*/false);
            plain_.init(length, ec);
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            return plain_.put(buffers, ec);
        }
        void finish(beast::error_code& ec) { plain_.finish(ec); }

    private:
        value_type& body_;
        http::string_body::reader plain_;
    };
};

bool status_has_no_body(unsigned status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

awaitable<bool> write_reply(tcp::socket& socket, Reply reply, bool head_request, bool keep_alive,
                            bool http10 = false) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    if (!status_has_no_body(reply.status)) {
        res.set(http::field::content_length, std::to_string(reply.body.size()));
        if (!head_request) res.body() = std::move(reply.body);
    }
    if (!keep_alive) res.set(http::field::connection, "close");
    else if (http10) res.set(http::field::connection, "keep-alive");  // 1.0 closes unless told
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = co_await http::async_write(socket, serializer, nothrow_await);
    co_return !ec;
}

// Half-closes, then reads and drops what the client still sends for a moment, then closes.
awaitable<void> close_gracefully(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(LINGER);
    timer.async_wait([&socket](boost::system::error_code ec) {
        boost::system::error_code ignore;
        if (!ec) socket.cancel(ignore);
    });
    std::vector<char> sink(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), nothrow_await);
        if (ec) break;
    }
    timer.cancel();
    socket.close(ignored);
}

awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    ConnectionBuffer buffer;
    for (;;) {
        http::request_parser<RequestBody> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // each route applies its own limit to the body
        auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, nothrow_await);
        if (read_ec) {
            // A closed connection between requests is the normal end; a broken head gets the
            // answer an HTTP server gives, then the connection is closed.
            if (read_ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                read_ec != http::error::end_of_stream && read_ec != http::error::partial_message) {
                Reply bad;
                bad.status = read_ec == http::error::header_limit ? 431 : 400;
                co_await write_reply(socket, std::move(bad), false, false);
                co_await close_gracefully(socket);
            }
            co_return;
        }

        auto& req = parser.get();
        Headers headers;
        for (const auto& field : req) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        std::string target(req.target());
        RequestHead head;
        head.method = req.method_string();
        head.target = target;
        head.headers = &headers;
        if (auto length = parser.content_length()) head.content_length = *length;
        head.has_body = !parser.is_done();
        bool keep_alive = req.keep_alive();

        Screened screened = ctx->router.screen(head);
        Reply reply;
        bool must_close = false;
        if (screened.answer) {
            reply = std::move(*screened.answer);
        } else {
            std::string body;
            bool body_ok = true;
            if (screened.read_body && !parser.is_done()) {
                if (auto expect = first_header(headers, "expect"); expect && header_equals(*expect, "100-continue")) {
                    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    co_await asio::async_write(socket, asio::buffer(cont), nothrow_await);
                }
                parser.body_limit(BRIDGE_BODY_LIMIT);
                const std::uint64_t step = std::min(parser.content_length().value_or(0), LARGE_BODY_STEP);
                if (step > 65536) buffer.body_step = static_cast<std::size_t>(step);
                auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, nothrow_await);
                if (buffer.body_step != 0) {
                    // Beast's steps again, and the large room is not kept for the connection's idle life.
                    buffer.body_step = 0;
                    buffer.shrink_to_fit();
                }
                if (body_ec) {
                    reply = ctx->router.body_refusal(screened, body_ec == http::error::body_limit, body_ec.message());
                    must_close = true;
                    body_ok = false;
                } else {
                    body = std::move(parser.get().body());
                }
            }
            if (body_ok) {
                try {
                    if (screened.route->id == RouteId::Health) {
                        // Answers at once (its one probe is a loopback connect); kept off the pool
                        // so the open self-description stays cheap under load.
                        reply = ctx->router.run(screened, target, headers, {});
                    } else {
                        reply = co_await asio::co_spawn(
                            ctx->blocking,
                            [&]() -> awaitable<Reply> {
                                co_return ctx->router.run(screened, target, headers, std::move(body));
                            },
                            asio::use_awaitable);
                    }
                } catch (...) {
                    log_handler_fault();
                    co_return;  // the connection is dropped without a reply
                }
            }
        }

        bool body_pending = !parser.is_done() && !must_close;
        bool drain = body_pending && parser.content_length() && *parser.content_length() <= DRAIN_LIMIT;
        if (body_pending && !drain) must_close = true;
        bool keep = keep_alive && !must_close;
        // A reply to HEAD never carries its body, whoever answered (a refusal included).
        bool head_request = req.method() == http::verb::head;
        if (!co_await write_reply(socket, std::move(reply), head_request, keep, req.version() == 10)) co_return;
        if (!keep) {
            co_await close_gracefully(socket);
            co_return;
        }
        if (drain) {
            parser.body_limit(DRAIN_LIMIT);
            auto [drain_ec, drain_n] = co_await http::async_read(socket, buffer, parser, nothrow_await);
            if (drain_ec) co_return;
        }
    }
}

bool is_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                            std::shared_ptr<ServerContext> ctx, boost::system::error_code& failure) {
    std::size_t next = 0;
    for (;;) {
        // Each connection lives on one event loop, each loop on one thread: no locks between
        // the connections of different loops and no strand needed within one.
        auto& loop = *loops[next++ % loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), nothrow_await);
        if (!ec) {
            auto executor = socket.get_executor();
            asio::co_spawn(executor, serve_connection(std::move(socket), ctx), asio::detached);
            continue;
        }
        if (ec == asio::error::operation_aborted) co_return;
        if (is_connection_error(ec)) continue;
        if (!acceptor.is_open()) {
            failure = ec;
            co_return;
        }
        // Out of descriptors or memory: wait before the next try instead of spinning.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(nothrow_await);
    }
}

}  // namespace

std::expected<void, std::string> serve_bridge(BoundListener listener, ServeOptions options) {
    auto keys = load_keys();
    auto state = std::make_shared<BridgeState>();
    state->keys = std::move(keys);
    publish_bridge_state(state);
    auto ctx_router = BridgeRouter(state);
    const std::string address = "127.0.0.1:" + std::to_string(BRIDGE_PORT);

    unsigned io_threads = options.io_threads ? options.io_threads : available_processors();
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < io_threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& io = *loops[0];

    boost::system::error_code ec;
    listener.acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected("bridge listener nonblocking failed: " + os_error_text_of(ec));
    tcp::acceptor acceptor(io);
    auto native = listener.acceptor.release(ec);
    if (!ec) acceptor.assign(tcp::v4(), native, ec);
    if (ec) return std::unexpected("bridge listener adopt failed: " + os_error_text_of(ec));

    asio::thread_pool blocking(options.blocking_threads);
    auto ctx = std::make_shared<ServerContext>(ServerContext{std::move(ctx_router), blocking});
    bridge_log("listening on http://" + address);

    boost::system::error_code failure;
    asio::co_spawn(io, accept_loop(acceptor, loops, ctx, failure), asio::detached);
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
    if (failure) return std::unexpected("bridge serve failed: " + os_error_text_of(failure));
    return {};
}

}  // namespace vantrel
