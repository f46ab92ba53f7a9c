// Tests only: PostgreSQL servers for the probe, the bring-up and the status record.
//
// ScriptedPgServer: a TCP server on 127.0.0.1 (ephemeral port) that plays the PostgreSQL server's
// part of the wire protocol from a script, one connection at a time on one thread, for outcomes
// a real server cannot be made to show. Each accepted connection runs the script; everything the
// client sent until it closed the connection is kept per connection.
//
//   ScriptedPgServer server([](PgPeer& peer) {
//       peer.read_startup();
//       peer.send('R', auth_code(0));
//       peer.send('Z', "I");
//   });
//   probe_postgres(server.port(), "vantrel", std::nullopt);
//
// PgTestServer: a real PostgreSQL server with password authentication for the role "vantrel", in
// a private folder, on a free loopback port. PostgreSQL refuses to run as root, so when the
// tests run as root the server runs as the system user vantrel-pgtest (created when missing, the
// creation serialised between test processes by a lock file). Stopped and removed when the
// object goes. Skipped (an error text) where PostgreSQL 15 is not installed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg/wire_probe.h"
#include "platform/digest.h"
#include "platform/loopback_port.h"
#include "platform/process.h"
#include "text/base64.h"

#ifndef VANTREL_TEST_PG_BIN_DIR
#define VANTREL_TEST_PG_BIN_DIR "/usr/lib/postgresql/15/bin"
#endif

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

inline constexpr const char* PG_TEST_USER = "vantrel-pgtest";

// The command prefix that runs a program as the unprivileged test user (empty when not root),
// or the reason there is none.
inline std::expected<std::vector<std::string>, std::string> as_pg_test_user() {
    if (::geteuid() != 0) return std::vector<std::string>{};
    auto made = run_process(
        ProcessSpec{{"flock", "/tmp/vantrel-pg-test-user.lock", "sh", "-c",
                     std::string("id -u ") + PG_TEST_USER + " >/dev/null 2>&1 || useradd --system --no-create-home "
                                                            "--shell /usr/sbin/nologin " + PG_TEST_USER}},
        std::chrono::seconds(60));
    if (!made || made->exit_code != 0)
        return std::unexpected("cannot create the test user " + std::string(PG_TEST_USER) + ": " +
                               (made ? made->err : made.error()));
    return std::vector<std::string>{"setpriv", std::string("--reuid=") + PG_TEST_USER,
                                    std::string("--regid=") + PG_TEST_USER, "--init-groups"};
}

// A new empty folder in the temporary folder that the test user owns.
inline std::expected<std::filesystem::path, std::string> pg_test_user_folder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp failed");
    std::filesystem::path folder(pattern);
    if (::geteuid() == 0) {
        auto owned = run_process(ProcessSpec{{"chown", std::string(PG_TEST_USER) + ":", folder.string()}}, std::nullopt);
        if (!owned || owned->exit_code != 0) return std::unexpected("chown failed");
    }
    return folder;
}

class PgTestServer {
public:
    static std::expected<std::unique_ptr<PgTestServer>, std::string> start(std::string_view name) {
        const std::filesystem::path bin(VANTREL_TEST_PG_BIN_DIR);
        if (!std::filesystem::exists(bin / "postgres")) return std::unexpected("PostgreSQL 15 is not installed");
        auto prefix = as_pg_test_user();
        if (!prefix) return std::unexpected(prefix.error());
        auto folder = pg_test_user_folder("vantrel-pgserver-" + std::string(name));
        if (!folder) return std::unexpected(folder.error());
        std::unique_ptr<PgTestServer> server(new PgTestServer(*folder));

        auto as_user = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), prefix->begin(), prefix->end());
            return ProcessSpec{std::move(argv)};
        };
        auto pwfile = *folder / "pw";
        std::ofstream(pwfile) << server->password_ << "\n";
        if (::geteuid() == 0) run_process(ProcessSpec{{"chown", std::string(PG_TEST_USER) + ":", pwfile.string()}}, std::nullopt);
        auto init = run_process(as_user({(bin / "initdb").string(), "-D", (*folder / "pgdata").string(), "-U",
                                         "vantrel", "--auth-local=scram-sha-256", "--auth-host=scram-sha-256",
                                         "--pwfile=" + pwfile.string(), "--no-sync", "-E", "UTF8"}),
                                std::chrono::seconds(120));
        if (!init || init->exit_code != 0) return std::unexpected("initdb failed: " + (init ? init->err : init.error()));
        auto port = pick_free_loopback_port();
        if (!port) return std::unexpected(port.error());
        server->port_ = *port;
        auto child = start_process(
            as_user({(bin / "postgres").string(), "-D", (*folder / "pgdata").string(), "-p", std::to_string(*port),
                     "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c", "fsync=off"}),
            StreamTarget::append_to(*folder / "server.log"), StreamTarget::append_to(*folder / "server.log"));
        if (!child) return std::unexpected("postgres did not start: " + child.error());
        server->child_ = std::make_unique<ChildProcess>(std::move(*child));
        // Ready once a probe gets past "the database system is starting up".
        for (int i = 0; i < 600; ++i) {
            if (probe_postgres(*port, "postgres", server->password_).kind == ProbeOutcome::Kind::Accepting)
                return server;
            if (server->child_->try_wait()) return std::unexpected("postgres exited at once; see " + (*folder / "server.log").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::unexpected("postgres did not accept connections; see " + (*folder / "server.log").string());
    }

    ~PgTestServer() {
        if (child_) {
            child_->kill(SIGQUIT);  // immediate shutdown: nothing here needs to be kept
            child_->wait();
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    std::uint16_t port() const { return port_; }
    const std::string& password() const { return password_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    explicit PgTestServer(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
    std::string password_ = "test-password-0123456789";
    std::uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace vantrel::testing
