// Tests only: a TCP server on 127.0.0.1 (ephemeral port) that plays the PostgreSQL server's part
// of the wire protocol from a script, one connection at a time on one thread, for outcomes a
// real server cannot be made to show. Each accepted connection runs the script; everything the
// client sent until it closed the connection is kept per connection.
//
//   ScriptedPgServer server([](PgPeer& peer) {
//       peer.read_startup();
//       peer.send('R', auth_code(0));
//       peer.send('Z', "I");
//   });
//   probe_postgres(server.port(), "vantrel", std::nullopt);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/base64.h"
#include "platform/digest.h"

namespace vantrel::testing {

inline std::string be32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
    return out;
}

inline std::uint32_t read_be32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The payload of an Authentication message with this code (and optional data after it).
inline std::string auth_code(std::uint32_t code, std::string_view data = {}) { return be32(code) + std::string(data); }

// An ErrorResponse payload with the SQLSTATE code and message ("C" and "M" fields).
inline std::string error_fields(std::string_view code, std::string_view message) {
    std::string out;
    out += 'C';
    out += code;
    out += '\0';
    out += 'M';
    out += message;
    out += '\0';
    out += '\0';
    return out;
}

struct PgMessage {
    char type = 0;
    std::string payload;
};

class PgPeer {
public:
    explicit PgPeer(int fd) : fd_(fd) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // The start-up message's body (after its length); empty when the client sent none.
    std::string read_startup() {
        auto head = read_exact(4);
        if (!head) return {};
        auto body = read_exact(read_be32(*head) - 4);
        return body.value_or("");
    }

    std::optional<PgMessage> read_message() {
        auto head = read_exact(5);
        if (!head) return std::nullopt;
        auto length = read_be32(head->substr(1));
        if (length < 4) return std::nullopt;
        auto payload = read_exact(length - 4);
        if (!payload) return std::nullopt;
        return PgMessage{(*head)[0], *payload};
    }

    void send(char type, std::string_view payload) {
        send_raw(std::string(1, type) + be32(static_cast<std::uint32_t>(payload.size() + 4)) + std::string(payload));
    }
    void send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Whether the client closed the connection without sending anything more.
    bool client_closed_quietly() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

    const std::string& received() const { return received_; }

    // Ends the connection as soon as the script returns, without waiting for the client.
    void hang_up() { hang_up_ = true; }

    // Keeps what the client still sends until it closes (at most a second of silence).
    void drain() {
        if (hang_up_) return;
        timeval tv{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    std::optional<std::string> read_exact(std::size_t size) {
        std::string out(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        received_ += out;
        return out;
    }

    int fd_;
    bool hang_up_ = false;
    std::string received_;
};

// Plays the server's side of SCRAM-SHA-256 for `password` after the start-up message: the SASL
// request, the challenge, a check of the client's proof and the final message (with a wrong
// signature when asked). Returns whether the client's proof was right.
inline bool serve_scram(PgPeer& peer, const std::string& password, bool wrong_server_signature = false) {
    peer.send('R', auth_code(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
    auto initial = peer.read_message();
    if (!initial || initial->type != 'p') return false;
    // Mechanism name, NUL, length, client-first-message.
    auto name_end = initial->payload.find('\0');
    std::string client_first = initial->payload.substr(name_end + 5);
    std::string client_first_bare = client_first.substr(3);  // after "n,,"
    std::string client_nonce = client_first_bare.substr(client_first_bare.find("r=") + 2);
    const std::string salt = "0123456789abcdef";
    std::string server_first = "r=" + client_nonce + "serverpart,s=" + encode_base64_standard(salt) + ",i=4096";
    peer.send('R', auth_code(11, server_first));
    auto final = peer.read_message();
    if (!final || final->type != 'p') return false;
    const std::string& client_final = final->payload;
    auto proof_at = client_final.find(",p=");
    std::string without_proof = client_final.substr(0, proof_at);
    auto proof = decode_base64_standard(client_final.substr(proof_at + 3)).value_or("");
    std::string auth_message = client_first_bare + "," + server_first + "," + without_proof;
    std::string salted = pbkdf2_hmac_sha256(password, salt, 4096);
    std::string stored_key = sha256(hmac_sha256(salted, "Client Key"));
    std::string client_key = hmac_sha256(stored_key, auth_message);
    for (std::size_t i = 0; i < client_key.size() && i < proof.size(); ++i) client_key[i] ^= proof[i];
    bool proof_ok = sha256(client_key) == stored_key;
    if (!proof_ok) {
        peer.send('E', error_fields("28P01", "password authentication failed for user \"vantrel\""));
        return false;
    }
    std::string signature = hmac_sha256(hmac_sha256(salted, "Server Key"), auth_message);
    if (wrong_server_signature) signature[0] = static_cast<char>(signature[0] ^ 1);
    peer.send('R', auth_code(12, "v=" + encode_base64_standard(signature)));
    peer.send('R', auth_code(0));
    return true;
}

// After the start-up: ready, then the answer to "select 1", then the client's goodbye.
inline void serve_select_1(PgPeer& peer) {
    peer.send('Z', "I");
    peer.read_message();  // the query
    peer.send('T', std::string("\0\1?column?\0", 12) + std::string(18, '\0'));
    peer.send('D', std::string("\0\1\0\0\0\1" "1", 7));
    peer.send('C', std::string("SELECT 1\0", 9));
    peer.send('Z', "I");
    peer.read_message();  // Terminate
}

class ScriptedPgServer {
public:
    using Script = std::function<void(PgPeer&)>;

    explicit ScriptedPgServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("scripted server setup failed");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedPgServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    ScriptedPgServer(const ScriptedPgServer&) = delete;
    ScriptedPgServer& operator=(const ScriptedPgServer&) = delete;

    std::uint16_t port() const { return port_; }

    // What the client sent, one text per connection that has ended.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // What the client sent on the first `count` connections, once that many have ended.
    std::vector<std::string> received_after(std::size_t count) const {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return received_.size() >= count; });
        return received_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            PgPeer peer(fd);
            script_(peer);
            peer.drain();
            ::close(fd);
            {
                std::lock_guard lock(mutex_);
                received_.push_back(peer.received());
            }
            ended_.notify_all();
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<std::string> received_;
};

}  // namespace vantrel::testing
