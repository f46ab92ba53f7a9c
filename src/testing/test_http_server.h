// Unit-test helper: a tiny HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one thread,
// one connection at a time. The handler sees the raw request (head and body) and returns the
// raw response bytes, or nothing to leave the connection silent until the server stops. Not
// part of the product library.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing_support {

// The few socket calls below, spelled for both systems.
namespace loopback_detail {
#ifdef _WIN32
using socket_t = SOCKET;
// Winsock must be started once per process before any socket call, so the static lambda runs
// WSAStartup only on the first call; if that start failed, every call returns INVALID_SOCKET,
// which the constructor's validity check turns into a setup error.
inline socket_t open_tcp() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
}
inline bool valid(socket_t s) { return s != INVALID_SOCKET; }
inline void close_socket(socket_t s) { ::closesocket(s); }
inline socket_t accept_one(socket_t s) { return ::accept(s, nullptr, nullptr); }
// Returns the number of ready sockets, 0 when the wait of `ms` milliseconds ran out, or a negative
// value on error; callers treat only a positive result as readable.
inline int poll_one(socket_t s, int ms) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms);
}
// May send fewer bytes than asked, or return a value of at most 0 on error, so the caller loops
// over what is left.
inline long long send_some(socket_t s, const char* data, std::size_t size) {
    return ::send(s, data, static_cast<int>(size), 0);
}
using length_t = int;
#else
using socket_t = int;
// SOCK_CLOEXEC keeps the listener from being inherited by processes that a test starts.
inline socket_t open_tcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline bool valid(socket_t s) { return s >= 0; }
inline void close_socket(socket_t s) { ::close(s); }
inline socket_t accept_one(socket_t s) { return ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
inline int poll_one(socket_t s, int ms) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms);
}
// MSG_NOSIGNAL makes a send to a closed peer fail with an error return instead of raising SIGPIPE,
// which would end the test process.
inline long long send_some(socket_t s, const char* data, std::size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }
using length_t = socklen_t;
#endif
}  // namespace loopback_detail

// The constructor binds, listens and only then starts the serving thread, so run() sees listener_
// and port_ already set; the destructor sets stop_, joins that thread and closes the listener. The
// thread owns each accepted connection, and requests_ is shared with the test thread under mutex_.
class LoopbackHttpServer {
public:
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    explicit LoopbackHttpServer(Handler handler) : LoopbackHttpServer(std::move(handler), "127.0.0.1") {}

    // On another address of the loopback range (127.0.0.2: this computer, though not by the
    // name that a check for this computer looks for).
    LoopbackHttpServer(Handler handler, std::string address) : handler_(std::move(handler)), address_(std::move(address)) {
        listener_ = loopback_detail::open_tcp();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + address_);
        addr.sin_port = 0;
        loopback_detail::length_t len = sizeof addr;
        if (!loopback_detail::valid(listener_) || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback server setup failed");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    // Setting stop_ ends wait_readable within one 50 ms poll and a silent handler's sleep within
    // 20 ms; the join comes before the close so the thread never polls a closed listener.
    ~LoopbackHttpServer() {
        stop_ = true;
        thread_.join();
        loopback_detail::close_socket(listener_);
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const { return "http://" + address_ + ":" + std::to_string(port_) + path; }

    // A copy taken under the lock, because run() appends from its own thread; a request is
    // recorded before the handler sees it.
    std::vector<std::string> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }

    // A response with the given status line tail ("200 OK") and body.
    static std::string response(const std::string& status, const std::string& body, const std::string& extra_headers = "") {
        // For example, response("200 OK", "hi") gives the status line, "Content-Length: 2",
        // "Connection: close", a blank line and "hi". Each extra header must end in "\r\n" itself.
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

    // A port on which nothing listens (bound once, then released).
    static unsigned short unused_port() {
        // The socket is bound but never listens, so after the close nothing accepts connections on
        // the returned port.
        auto fd = loopback_detail::open_tcp();
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopback_detail::length_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        loopback_detail::close_socket(fd);
        return ntohs(addr.sin_port);
    }

private:
    // Polls in 50 ms slices so that stop_ is checked at least that often; true as soon as data or
    // a connection waits, false once a stop is asked.
    bool wait_readable(loopback_detail::socket_t fd) {
        while (!stop_) {
            if (loopback_detail::poll_one(fd, 50) > 0) return true;
        }
        return false;
    }

    std::string read_request(loopback_detail::socket_t fd) {
        std::string data;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        while (true) {
            // Done once the head and Content-Length more bytes have arrived: a head ending at
            // offset 40 with length 5 stops at 49 bytes. Without a Content-Length header, need
            // stays 0 and reading ends right after the head.
            if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
            if (!wait_readable(fd)) break;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, head_end);
                // The head is lowercased so the header name matches in any case; its 17 characters
                // are skipped, and stoul passes over the spaces before the number.
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto pos = head.find("\r\ncontent-length:");
                if (pos != std::string::npos) need = std::stoul(head.substr(pos + 17));
            }
        }
        return data;
    }

    void run() {
        while (wait_readable(listener_)) {
            auto fd = loopback_detail::accept_one(listener_);
            if (!loopback_detail::valid(fd)) continue;
            std::string request = read_request(fd);
            {
                std::lock_guard guard(mutex_);
                requests_.push_back(request);
            }
            // A handler that returns nothing keeps the connection open and silent until the server
            // stops, and only then closes it.
            if (auto reply = handler_(request)) {
                std::string_view rest(*reply);
                while (!rest.empty()) {
                    auto n = loopback_detail::send_some(fd, rest.data(), rest.size());
                    if (n <= 0) break;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            } else {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            loopback_detail::close_socket(fd);
        }
    }

    Handler handler_;
    std::string address_;
    loopback_detail::socket_t listener_{};
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace vantrel::testing_support
