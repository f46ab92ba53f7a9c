#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/os_error.h"
#include "testing/fake_clock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The lines the server logged, waited on from the test's thread.
class Lines {
public:
    void add(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        changed_.notify_all();
    }
    bool wait_for(const std::string& line) {
        return !wait_for_line([&](const std::string& l) { return l == line; }).empty();
    }
    // The first line that matches, once there is one; empty after 30 s without.
    std::string wait_for_line(const std::function<bool(const std::string&)>& matches) {
        std::unique_lock lock(mutex_);
        std::string found;
        changed_.wait_for(lock, 30s, [&] {
            auto it = std::ranges::find_if(lines_, matches);
            if (it != lines_.end()) found = *it;
            return it != lines_.end();
        });
        return found;
    }
    std::size_t count(const std::function<bool(const std::string&)>& matches) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(lines_, matches));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

Reply text(unsigned status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// A streamed body of `size` bytes, byte i being i % 251, made in pieces of uneven length, a third
// of them only where it may wait. It fails at `fail_at` bytes, and whenever the reply's hold has
// gone before the body is done.
class PatternSource : public BodySource {
public:
    PatternSource(std::uint64_t size, std::uint64_t fail_at, std::weak_ptr<void> hold)
        : size_(size), fail_at_(fail_at), hold_(std::move(hold)) {}
    std::uint64_t size() const override { return size_; }
    std::expected<std::size_t, std::string> fill(std::span<char> room, bool may_wait) override {
        if (made_ >= fail_at_) return std::unexpected(std::string("made up failure"));
        if (!may_wait && calls_++ % 3 == 0) return 0;  // "would wait": some pieces come from the pool
        if (hold_.expired()) return std::unexpected(std::string("the hold went first"));
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>({room.size() - ++calls_ % 7, size_ - made_, fail_at_ - made_}));
        for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<char>((made_ + i) % 251);
        made_ += n;
        return n;
    }

private:
    std::uint64_t size_, fail_at_, made_ = 0;
    std::size_t calls_ = 0;
    std::weak_ptr<void> hold_;
};

constexpr std::uint64_t STREAMED_SIZE = (5u << 20) / 2 + 3;  // several of the server's pieces

std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

Reply streamed(std::uint64_t fail_at) {
    Reply reply;
    reply.hold = std::make_shared<int>(0);
    reply.streamed = std::make_shared<PatternSource>(STREAMED_SIZE, fail_at, reply.hold);
    return reply;
}

[[noreturn]] void fault(const char* where) { throw std::runtime_error(std::string("fault ") + where); }

// Routes that fault at each step a handler takes part in, and two that work.
Admission route(const RequestHead& head) {
    Admission admission;
    if (head.target == "/fault/deciding") fault("deciding");
    if (head.target == "/echo") {
        admission.read_body = true;
        admission.body_limit = 1024;
        admission.run = [](const RequestHead&, std::string body) { return text(200, "echo:" + body); };
        admission.refuse_body = [](bool too_large, std::string_view why) {
            return text(too_large ? 413 : 400, std::string(why));
        };
    } else if (head.target == "/verified") {
        // A body of up to 1 MiB, held beyond what any caller may only for one with the header
        // "token: ok"; the reply says how much was read.
        admission.read_body = true;
        admission.body_limit = 1 << 20;
        admission.run = [](const RequestHead&, std::string body) { return text(200, "read " + std::to_string(body.size())); };
        admission.refuse_body = [](bool too_large, std::string_view why) {
            return text(too_large ? 413 : 400, std::string(why));
        };
        admission.verify_caller = [headers = head.headers]() -> std::optional<Reply> {
            if (first_header(*headers, "token") == "ok") return std::nullopt;
            return text(401, "who are you");
        };
    } else if (head.target == "/ignore-body") {
        admission.run_inline = true;
        admission.run = [](const RequestHead&, std::string body) { return text(200, "ignored " + body); };
    } else if (head.target == "/streamed") {
        admission.run = [](const RequestHead&, std::string) { return streamed(STREAMED_SIZE + 1); };
    } else if (head.target == "/streamed/cut") {
        admission.run = [](const RequestHead&, std::string) { return streamed(STREAMED_SIZE - 1000); };
    } else if (head.target == "/held" || head.target == "/held/refused") {
        // What the request holds first must outlast the reply's writing, beside the reply's own hold.
        auto first_hold = std::make_shared<std::weak_ptr<void>>();
        const bool refused = head.target == "/held/refused";
        admission.hold_first = [first_hold, refused]() -> asio::awaitable<std::expected<std::shared_ptr<void>, Reply>> {
            if (refused) co_return std::unexpected(text(503, "no place came"));
            auto hold = std::make_shared<int>(0);
            *first_hold = hold;
            co_return hold;
        };
        admission.run = [first_hold](const RequestHead&, std::string) {
            Reply reply = streamed(STREAMED_SIZE + 1);
            reply.streamed = std::make_shared<PatternSource>(STREAMED_SIZE, STREAMED_SIZE + 1, *first_hold);
            return reply;
        };
    } else if (head.target == "/fault/pool") {
        admission.run = [](const RequestHead&, std::string) -> Reply { fault("on the pool"); };
    } else if (head.target == "/fault/inline") {
        admission.run_inline = true;
        admission.run = [](const RequestHead&, std::string) -> Reply { fault("inline"); };
    } else if (head.target == "/fault/async") {
        admission.run_async = [](const RequestHead&) -> asio::awaitable<Reply> {
            fault("awaited");
            co_return Reply{};
        };
    } else if (head.target == "/fault/refusing") {
        admission.read_body = true;
        admission.body_limit = 1024;
        admission.run = [](const RequestHead&, std::string) { return text(200, "read"); };
        admission.refuse_body = [](bool, std::string_view) -> Reply { fault("refusing the body"); };
    } else {
        admission.answer = text(404, "no such route");
    }
    return admission;
}

// One server for the suite, on a loopback port. serve_http does not return: its thread is left
// to end with the test process.
class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        lines = new Lines;
        auto listener = bind_loopback_listener(0);
        ASSERT_TRUE(listener) << listener.error();
        port = listener_port(*listener);
        ServeOptions options;
        options.io_threads = 1;
        options.blocking_threads = 2;
        options.log = [](std::string_view line) { lines->add(line); };
        options.limits = HttpLimits{};
        std::thread([listener = std::move(*listener), options = std::move(options)]() mutable {
            (void)serve_http(std::move(listener), route, std::move(options));
        }).detach();
    }

    static tcp::socket connect() {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        return socket;
    }

    // Everything the server sends until it closes the connection.
    static std::string read_to_end(tcp::socket& socket) {
        std::string all;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(all), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return all;
    }

    static http::response<http::string_body> read_reply(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
        http::response<http::string_body> reply;
        http::read(socket, buffer, reply);
        return reply;
    }

    static std::string get(const std::string& target) {
        auto socket = connect();
        asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        boost::beast::flat_buffer buffer;
        return read_reply(socket, buffer).body();
    }

    static inline asio::io_context io;
    static inline std::uint16_t port = 0;
    static inline Lines* lines = nullptr;
};

// Wherever a handler faults, its PANIC line is logged, its connection closed without a reply,
// and the server goes on serving.
TEST_F(HttpServer, AHandlersFaultIsLoggedAndEndsOnlyItsConnection) {
    const struct {
        std::string request;
        std::string where;
    } cases[] = {
        {"GET /fault/deciding HTTP/1.1\r\nHost: x\r\n\r\n", "deciding"},
        {"GET /fault/pool HTTP/1.1\r\nHost: x\r\n\r\n", "on the pool"},
        {"GET /fault/inline HTTP/1.1\r\nHost: x\r\n\r\n", "inline"},
        {"GET /fault/async HTTP/1.1\r\nHost: x\r\n\r\n", "awaited"},
        // A body broken off: the client sends no more.
        {"POST /fault/refusing HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", "refusing the body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        auto socket = connect();
        asio::write(socket, asio::buffer(c.request));
        socket.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(read_to_end(socket), "");
        EXPECT_TRUE(lines->wait_for("PANIC: panicked at <unknown>:0:0:\nfault " + c.where));
        EXPECT_EQ(get("/echo"), "echo:");
    }
}

// A client that waits for "100 Continue" gets it once the handler wants the body, and then the
// reply; a request the head settles gets its reply at once, with no interim one.
TEST_F(HttpServer, AClientExpecting100ContinueIsToldToSendTheBodyOnlyWhenItIsWanted) {
    auto socket = connect();
    boost::beast::flat_buffer buffer;
    asio::write(socket, asio::buffer(std::string_view(
                            "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
    http::response<http::empty_body> interim;
    http::read(socket, buffer, interim);
    EXPECT_EQ(interim.result_int(), 100);
    asio::write(socket, asio::buffer(std::string_view("hello")));
    auto reply = read_reply(socket, buffer);
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), "echo:hello");

    asio::write(socket, asio::buffer(std::string_view(
                            "POST /nowhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
    reply = read_reply(socket, buffer);
    EXPECT_EQ(reply.result_int(), 404);
    EXPECT_EQ(reply.body(), "no such route");
}

// A body the handler did not read is skipped after the reply, so that the connection carries the
// next request; one too large to skip (over 1 MiB) closes the connection instead.
TEST_F(HttpServer, AnUnreadBodyIsDrainedToKeepTheConnectionUpToALimit) {
    const struct {
        std::size_t size;
        bool kept;
    } cases[] = {{1000, true}, {(1u << 20), true}, {(1u << 20) + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto socket = connect();
        boost::beast::flat_buffer buffer;
        const std::string head =
            "POST /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        // The client may send its body while the reply comes (a thread of its own, so that
        // neither side waits for the other to read).
        std::thread body([&] {
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(std::string(c.size, 'b')), ignored);
        });
        auto reply = read_reply(socket, buffer);
        EXPECT_EQ(reply.body(), "ignored ");
        EXPECT_EQ(reply.keep_alive(), c.kept);
        body.join();
        if (c.kept) {
            asio::write(socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext")));
            EXPECT_EQ(read_reply(socket, buffer).body(), "echo:next");
        } else {
            std::string rest;
            boost::system::error_code ec;
            asio::read(socket, asio::dynamic_buffer(rest), ec);
            EXPECT_TRUE(rest.empty()) << rest;
        }
    }
}

// A chunked body's framing brings no body bytes, yet each piece of it (a chunk-size line with its
// extensions, the last chunk with the trailers) is held whole until it ends: one longer than a
// head may be gets 400 and the connection is closed at once, rather than held until its time
// runs out. Framing within the bound is read as ever, however much of it the chunks add up to,
// and the connection then carries the next request.
TEST_F(HttpServer, AChunkedBodysFramingIsBoundedAsAHeadIs) {
    const std::string endless(200 * 1024, 'a');
    std::string many_chunks;
    for (int i = 0; i < 700; ++i) many_chunks += "1;ext=" + std::string(100, 'e') + "\r\nb\r\n";
    const struct {
        const char* name;
        std::string body;
        std::string echoed;  // empty: refused
    } cases[] = {
        {"an endless chunk extension", "1;" + endless, ""},
        {"endless trailers", "1\r\nb\r\n0\r\nX-Trailer: " + endless, ""},
        {"endless leading zeros", std::string(200 * 1024, '0'), ""},
        {"extensions and trailers of a few KiB",
         "1;name=\"value\"\r\nb\r\n3;" + std::string(8000, 'e') + "\r\nbcd\r\n0\r\nX-Trailer: " +
             std::string(8000, 't') + "\r\n\r\n",
         "bbcd"},
        {"framing that adds up past the bound", many_chunks + "0\r\n\r\n", std::string(700, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = connect();
        asio::write(socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")));
        // Sent from a thread of its own: the server may stop reading before it is all sent.
        std::thread body([&] {
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(c.body), ignored);
        });
        if (c.echoed.empty()) {
            const std::string got = read_to_end(socket);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 200);
            EXPECT_TRUE(got.ends_with(CHUNK_FRAMING_REFUSAL)) << got.substr(0, 200);
        } else {
            boost::beast::flat_buffer buffer;
            EXPECT_EQ(read_reply(socket, buffer).body(), "echo:" + c.echoed);
            asio::write(socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext")));
            EXPECT_EQ(read_reply(socket, buffer).body(), "echo:next");
        }
        body.join();
    }
}

// A streamed body comes whole after a head with its length, while the reply's hold lasts; a HEAD
// request gets the head alone; the connection then carries the next request. A body whose source
// fails is cut short, the failure logged and the connection closed: the client sees fewer bytes
// than announced, never a complete reply.
TEST_F(HttpServer, AStreamedBodyComesWholeOrVisiblyCutShort) {
    auto socket = connect();
    boost::beast::flat_buffer buffer;
    asio::write(socket, asio::buffer(std::string_view("GET /streamed HTTP/1.1\r\nHost: x\r\n\r\n")));
    {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        http::read(socket, buffer, parser);
        EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(STREAMED_SIZE));
        EXPECT_TRUE(parser.get().body() == pattern(STREAMED_SIZE));
    }
    asio::write(socket, asio::buffer(std::string_view("HEAD /streamed HTTP/1.1\r\nHost: x\r\n\r\n")));
    {
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        http::read(socket, buffer, parser);
        EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(STREAMED_SIZE));
    }
    asio::write(socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext")));
    EXPECT_EQ(read_reply(socket, buffer).body(), "echo:next");

    // What a request holds before it runs lasts until its reply is written; a request that gets
    // no hold is answered with the reply given instead, and its work never runs.
    asio::write(socket, asio::buffer(std::string_view("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
    {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        http::read(socket, buffer, parser);
        EXPECT_TRUE(parser.get().body() == pattern(STREAMED_SIZE));
    }
    asio::write(socket, asio::buffer(std::string_view("GET /held/refused HTTP/1.1\r\nHost: x\r\n\r\n")));
    {
        const auto refused = read_reply(socket, buffer);
        EXPECT_EQ(refused.result_int(), 503);
        EXPECT_EQ(refused.body(), "no place came");
    }

    auto cut = connect();
    asio::write(cut, asio::buffer(std::string_view("GET /streamed/cut HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::string all = read_to_end(cut);
    const auto body_at = all.find("\r\n\r\n") + 4;
    EXPECT_NE(all.find("Content-Length: " + std::to_string(STREAMED_SIZE)), std::string::npos);
    EXPECT_EQ(all.size() - body_at, STREAMED_SIZE - 1000);
    EXPECT_TRUE(lines->wait_for("reply cut short: made up failure"));
}

// A server of a test's own, with short limits and its lines and clock in the test's hands. Its
// thread is left to end with the test process, as the suite's server is.
struct OwnServer {
    Lines lines;
    testing::FakeClockAndThreads clock;
    std::uint16_t port = 0;

    explicit OwnServer(HttpLimits limits = short_body_progress()) {
        clock.frozen = true;  // moves only when the test moves it
        auto listener = bind_loopback_listener(0);
        EXPECT_TRUE(listener) << listener.error();
        if (!listener) return;
        port = listener_port(*listener);
        ServeOptions options;
        options.io_threads = 1;
        options.blocking_threads = 2;
        options.log = [this](std::string_view line) { lines.add(line); };
        options.clock = &clock;
        options.limits = limits;
        // Serving starts by raising the descriptor limit: a test that lowers it waits for that.
        std::promise<void> listening;
        auto listening_now = listening.get_future();
        options.on_listening = [&listening] { listening.set_value(); };
        std::thread([listener = std::move(*listener), options = std::move(options)]() mutable {
            (void)serve_http(std::move(listener), route, std::move(options));
        }).detach();
        listening_now.wait();
    }
    tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port}; }

    static HttpLimits short_body_progress() {
        HttpLimits limits;
        limits.body_progress = 200ms;
        return limits;
    }
};

// A body that ends before its length, because the client closed or sent nothing more in time, is
// logged with why; the same again is counted, not logged again.
TEST(HttpServerFailures, ABodyCutShortIsLoggedOncePerKind) {
    static auto* server = new OwnServer;  // outlives the test: its thread refers to it
    asio::io_context io;
    const struct {
        const char* name;
        bool client_closes;
        const char* line;
    } cases[] = {
        {"closed", true, "request body cut short: the client closed the connection"},
        {"stalled", false, "request body cut short: no progress within the time limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {
            tcp::socket socket(io);
            socket.connect(server->endpoint());
            asio::write(socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab")));
            if (c.client_closes) {
                socket.shutdown(tcp::socket::shutdown_send);
                // The refusal is written after the line is logged.
                boost::beast::flat_buffer buffer;
                http::response<http::string_body> reply;
                http::read(socket, buffer, reply);
                EXPECT_EQ(reply.result_int(), 400);
            }
            EXPECT_TRUE(server->lines.wait_for(c.line));
        }
        EXPECT_EQ(server->lines.count([&](const std::string& l) { return l == c.line; }), 1u);
    }
}

// A request to /verified with "Expect: 100-continue" whose body of `size` bytes (chunked in pieces
// of 500 bytes, or with its length) is sent only once the server asks for it: the final reply and
// whether the body was asked for.
struct BodyExchange {
    unsigned status = 0;
    std::string body;
    bool asked = false;
};
BodyExchange send_when_asked(tcp::socket& socket, std::size_t size, bool chunked, bool token) {
    std::string head = "POST /verified HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
    if (token) head += "token: ok\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    asio::write(socket, asio::buffer(head));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    BodyExchange out;
    out.asked = reply.result_int() == 100;
    if (out.asked) {
        std::string body;
        for (std::size_t at = 0; at < size; at += 500) {
            const std::size_t n = std::min<std::size_t>(500, size - at);
            if (!chunked) {
                body.append(n, 'b');
                continue;
            }
            char length[8];
            const auto end = std::to_chars(length, length + sizeof length, n, 16).ptr;
            body.append(length, end).append("\r\n").append(n, 'b').append("\r\n");
        }
        if (chunked) body += "0\r\n\r\n";
        boost::system::error_code ignored;  // the server may have refused before it took it all
        asio::write(socket, asio::buffer(body), ignored);
        reply = {};
        http::read(socket, buffer, reply);
    }
    out.status = reply.result_int();
    out.body = reply.body();
    return out;
}

HttpLimits small_unverified_bodies() {
    HttpLimits limits;
    limits.unverified_body = 1024;
    limits.unverified_budget = 4096;
    return limits;
}

// Up to its allowance a body is read whatever its caller (the handler decodes it before it checks
// who sent it); past it, the caller is asked first: before the client is told to send a body of a
// larger declared length, as soon as a body of unknown length grows past it. A caller that fails
// gets its refusal, without the rest of its body read.
TEST(HttpServerBodies, ABodyPastTheUnverifiedAllowanceIsReadOnlyOnceItsCallerPasses) {
    static auto* server = new OwnServer(small_unverified_bodies());
    asio::io_context io;
    const struct {
        const char* name;
        std::size_t size;
        bool chunked, token;
        unsigned status;
        bool asked;
    } cases[] = {
        {"within", 1000, false, false, 200, true},
        {"past", 2000, false, false, 401, false},
        {"past, verified", 2000, false, true, 200, true},
        {"chunked within", 1000, true, false, 200, true},
        {"chunked past", 3000, true, false, 401, true},
        {"chunked past, verified", 3000, true, true, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp::socket socket(io);
        socket.connect(server->endpoint());
        const auto got = send_when_asked(socket, c.size, c.chunked, c.token);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.asked, c.asked);
        EXPECT_EQ(got.body, c.status == 200 ? "read " + std::to_string(c.size) : "who are you");
    }
}

// Bodies of callers not verified yet share a budget of their own, each counted for its declared
// length from its start: once it is taken, a caller must pass before its body is read even when
// it is small, and one that passes is served; a body that ends gives its room back.
TEST(HttpServerBodies, UnverifiedBodiesShareABudgetOfTheirOwn) {
    static auto* server = new OwnServer(small_unverified_bodies());
    asio::io_context io;
    std::vector<tcp::socket> holders;
    for (int i = 0; i < 4; ++i) {
        holders.emplace_back(io);
        holders.back().connect(server->endpoint());
        asio::write(holders.back(), asio::buffer(std::string_view(
                                        "POST /verified HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                        "Content-Length: 1024\r\n\r\n")));
        boost::beast::flat_buffer buffer;
        http::response<http::empty_body> interim;
        http::read(holders.back(), buffer, interim);
        ASSERT_EQ(interim.result_int(), 100);  // its place taken
        asio::write(holders.back(), asio::buffer(std::string(10, 'b')));
    }
    auto exchange = [&](bool token) {
        tcp::socket socket(io);
        socket.connect(server->endpoint());
        return send_when_asked(socket, 100, false, token);
    };
    const auto refused = exchange(false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(refused.asked);
    const auto verified = exchange(true);
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(verified.body, "read 100");

    holders.pop_back();  // its body broken off: its place comes free once the server sees that
    BodyExchange again;
    for (int tries = 0; tries < 200 && again.status != 200; ++tries) {
        again = exchange(false);
        if (again.status != 200) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.asked);
}

// Request heads past a small allowance (8 KiB) share a budget of their own: once heads that never
// end hold it, a long head gets 503 while short ones are still served, and heads that end or
// whose connections close give their room back.
TEST(HttpServerHeads, LongHeadsShareABudgetOfTheirOwn) {
    HttpLimits limits;
    limits.head_budget = 32 * 1024;  // two of the heads below, unfinished
    static auto* server = new OwnServer(limits);
    asio::io_context io;
    const std::string long_head = "GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20 * 1024, 'a');
    auto exchange = [&](const std::string& head) {
        tcp::socket socket(io);
        socket.connect(server->endpoint());
        asio::write(socket, asio::buffer(head + "\r\n\r\n"));
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> reply;
        http::read(socket, buffer, reply);
        return std::pair(reply.result_int(), reply.body());
    };
    auto hold = [&] {
        std::vector<tcp::socket> holders;
        for (int i = 0; i < 2; ++i) {
            holders.emplace_back(io);
            holders.back().connect(server->endpoint());
            asio::write(holders.back(), asio::buffer(long_head));
        }
        return holders;
    };
    EXPECT_EQ(exchange(long_head).first, 404u);
    // The holders take the budget only once the server has read their heads, and one of them loses
    // its room to the long head when that comes first: tried again, with new holders, until it does not.
    std::pair<unsigned, std::string> refused;
    for (int tries = 0; tries < 100 && refused.first != 503; ++tries) {
        auto holders = hold();
        std::this_thread::sleep_for(25ms);
        refused = exchange(long_head);
        if (refused.first != 503) continue;
        EXPECT_EQ(refused.second, HEAD_BUDGET_REFUSAL);
        EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4000, 'a')).first, 404u);
    }
    EXPECT_EQ(refused.first, 503u);
    // Closed, the holders give their room back once the server sees them gone.
    auto served = exchange(long_head);
    for (int tries = 0; tries < 200 && served.first != 404; ++tries) {
        std::this_thread::sleep_for(25ms);
        served = exchange(long_head);
    }
    EXPECT_EQ(served.first, 404u);
}

// The body of the next reply on the connection.
std::string next_reply_body(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    return reply.body();
}

// Everything the server sends until it closes the connection, however it closes it.
std::string read_until_closed(tcp::socket& socket) {
    std::string all;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(all), ec);
    return all;
}

// A body must bring a window's worth of bytes in every window, however close its reads come: one
// sent a byte at a time is dropped within a window or two, whether it is read or skipped after
// the reply, while one that keeps the pace is taken whole. (The step limit, 20 s, would have
// kept the slow one.)
TEST(HttpServerBodies, ABodySlowerThanTheLeastRateIsDropped) {
    HttpLimits limits;
    limits.body_progress = 20s;
    limits.body_window = 500ms;
    limits.body_window_bytes = 100;
    static auto* server = new OwnServer(limits);
    asio::io_context io;
    for (const std::string target : {"/echo", "/ignore-body"}) {
        SCOPED_TRACE(target);
        const bool read = target == "/echo";
        const std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
        {
            // 100 bytes every 100 ms: five times the least rate.
            tcp::socket socket(io);
            socket.connect(server->endpoint());
            asio::write(socket, asio::buffer(head));
            std::thread pace([&] {
                for (int i = 0; i < 10; ++i) {
                    std::this_thread::sleep_for(100ms);
                    asio::write(socket, asio::buffer(std::string(100, 'b')));
                }
            });
            boost::beast::flat_buffer buffer;
            EXPECT_EQ(next_reply_body(socket, buffer), read ? "echo:" + std::string(1000, 'b') : "ignored ");
            pace.join();
            asio::write(socket, asio::buffer(std::string_view(
                                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext")));
            EXPECT_EQ(next_reply_body(socket, buffer), "echo:next");
        }
        tcp::socket socket(io);
        socket.connect(server->endpoint());
        asio::write(socket, asio::buffer(head));
        std::atomic<bool> stop = false;
        std::thread trickle([&] {
            boost::system::error_code ec;
            for (int i = 0; i < 100 && !stop && !ec; ++i) {
                asio::write(socket, asio::buffer(std::string_view("b")), ec);
                std::this_thread::sleep_for(100ms);
            }
        });
        const auto began = std::chrono::steady_clock::now();
        const std::string got = read_until_closed(socket);
        const auto took = std::chrono::steady_clock::now() - began;
        stop = true;
        trickle.join();
        EXPECT_LT(took, 5s);
        EXPECT_EQ(got.starts_with("HTTP/1.1 200"), !read) << got;
    }
    EXPECT_TRUE(server->lines.wait_for("request body cut short: fewer than 100 bytes within 500 ms"));
}

#ifndef _WIN32
auto starts_with(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) { return line.starts_with(prefix); };
}

// Out of descriptors, the server cannot accept a connection: the failure is logged once, later
// ones only as a count once the quiet time has passed, and the connection that waited is served
// as soon as descriptors are back.
TEST(HttpServerFailures, AFailedAcceptIsLoggedOnceAndServingGoesOnOnceDescriptorsAreBack) {
    static auto* server = new OwnServer;
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());  // its descriptor taken before there are none

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit: every new one fails with EMFILE.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    struct rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    client.connect(server->endpoint());
    asio::write(client, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nback")));
    const std::string first = server->lines.wait_for_line(starts_with("accept failed: "));
    ASSERT_EQ(first, "accept failed: " + os_error_text(EMFILE));
    server->clock.advance(std::chrono::minutes(2));
    const std::string counted = server->lines.wait_for_line(starts_with(first + " ("));
    EXPECT_TRUE(counted.ends_with(" in the last 120 s)")) << counted;

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(client, buffer, reply);
    EXPECT_EQ(reply.body(), "echo:back");
    EXPECT_EQ(server->lines.count(starts_with("accept failed: ")), 2u);
}
#endif

}  // namespace
}  // namespace vantrel
