/*
 * Checks whether a PostgreSQL server on a loopback port accepts a client by speaking the version 3
 * wire protocol over TCP: a startup message, an authentication handshake and a `select 1` query.
 * probe_postgres connects and wraps the socket in Wire, which bounds each read and write by a
 * per-call limit and one overall deadline. handshake reads backend messages and passes
 * authentication requests to Authentication, which runs SCRAM through ScramClient when a password
 * is given. After ReadyForQuery, query_select_1 sends the query and requires a data row; each path
 * ends in a ProbeOutcome.
 */
#include "pg/wire_probe.h"

#include "text/utf8.h"
#include "pg/cluster_files.h"
#include "pg/scram.h"
#include "platform/os_error.h"
#include "platform/tcp_client.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Major version 3 in the high 16 bits and minor 0 in the low ones: 3 × 65536 = 196608.
constexpr std::uint32_t PROTOCOL_3_0 = 196608;
// Authentication request codes, read from the first four bytes of an 'R' message;
// Authentication::handle dispatches on them.
constexpr std::uint32_t AUTH_OK = 0;
constexpr std::uint32_t AUTH_SASL = 10;
constexpr std::uint32_t AUTH_SASL_CONTINUE = 11;
constexpr std::uint32_t AUTH_SASL_FINAL = 12;
constexpr std::string_view SCRAM_MECHANISM = "SCRAM-SHA-256";

// Appends big-endian, so 196608 becomes the bytes 00 03 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// Reads four bytes big-endian; the caller must ensure at least four are present.
std::uint32_t get_u32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// One frontend message: its type byte, then a length that counts itself and the body.
std::string frontend_message(char type, std::string_view body) {
    std::string out(1, type);
    // The length counts its own four bytes but not the type byte, so the empty Terminate body
    // gives length 4.
    put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
    out += body;
    return out;
}

// The startup message has no type byte: a length, the protocol number, then name and value
// strings, each ending in a zero byte.
std::string startup_message(std::string_view database) {
    std::string body;
    put_u32(body, PROTOCOL_3_0);
    for (std::string_view part : {std::string_view("user"), PROBE_ROLE, std::string_view("database"), database,
                                  std::string_view("application_name"), PROBE_APPLICATION_NAME}) {
        body += part;
        body += '\0';
    }
    // An extra zero byte closes the parameter list.
    body += '\0';
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
}

struct BackendMessage {
    char type = 0;
    std::string payload;
};

// The connection with the probe's limits: every read and write waits at most the per-call limit
// and never past the overall deadline.
class Wire {
public:
    Wire(TcpClient client, const ProbeLimits& limits, ClockAndThreads& clock, Clock::time_point deadline)
        : client_(std::move(client)), limits_(limits), clock_(clock), deadline_(deadline) {}

    // Loops because a write may take only part of the bytes; the timeout is reset before each
    // attempt so no call runs past the remaining deadline.
    std::expected<void, std::string> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            auto limit = next_limit();
            if (!limit) return std::unexpected(overall_text());
            client_.set_timeouts(*limit, *limit);
            auto written = client_.write_some(bytes);
            if (!written) return std::unexpected(io_error_text(written.error()));
            // A zero-byte write would loop forever, so it counts as a failure.
            if (*written == 0) return std::unexpected("failed to write whole buffer");
            bytes.remove_prefix(*written);
        }
        return {};
    }

    std::expected<BackendMessage, std::string> read_message() {
        char head[5];
        if (auto r = read_exact(head, sizeof head); !r) return std::unexpected(r.error());
        // The length includes its own four bytes, so the payload is length − 4; below 4 is
        // invalid, and the cap stops a bad value from allocating a huge buffer.
        std::uint32_t length = get_u32(std::string_view(head + 1, 4));
        if (length < 4 || length > PROBE_MAX_MESSAGE_LENGTH)
            return std::unexpected("absurd message length " + std::to_string(length));
        BackendMessage message{head[0], std::string(length - 4, '\0')};
        if (auto r = read_exact(message.payload.data(), message.payload.size()); !r) return std::unexpected(r.error());
        return message;
    }

private:
    // The time left, rounded up to whole milliseconds and capped at the per-call limit; 0.4 ms
    // left rounds to 1 ms and still allows a call, while nothing remains once the deadline has
    // passed.
    std::optional<milliseconds> next_limit() const {
        auto left = std::chrono::ceil<milliseconds>(deadline_ - clock_.now());
        if (left.count() <= 0) return std::nullopt;
        return std::min(left, limits_.each_read_or_write);
    }

    std::string overall_text() const {
        return "the probe took longer than its limit of " + std::to_string(limits_.overall.count()) + " ms";
    }

    std::string io_error_text(int code) const {
        // A socket timeout shows up as a would-block error; once the deadline has also passed, it
        // is reported as the overall limit instead.
        if (is_would_block_error(code) && clock_.now() >= deadline_) return overall_text();
        return os_error_text(code);
    }

    std::expected<void, std::string> read_exact(char* buffer, std::size_t size) {
        while (size > 0) {
            auto limit = next_limit();
            if (!limit) return std::unexpected(overall_text());
            client_.set_timeouts(*limit, *limit);
            auto got = client_.read_some(buffer, size);
            if (!got) return std::unexpected(io_error_text(got.error()));
            // A read of zero bytes means the server closed the connection.
            if (*got == 0) return std::unexpected("failed to fill whole buffer");
            buffer += *got;
            size -= *got;
        }
        return {};
    }

    TcpClient client_;
    ProbeLimits limits_;
    ClockAndThreads& clock_;
    Clock::time_point deadline_;
};

struct ErrorFields {
    std::string code;
    std::string message;
};

// The payload is a run of one-byte field codes, each followed by a zero-terminated value, closed
// by a zero byte; only the SQLSTATE code and the message are kept, and a missing field leaves its
// text empty.
ErrorFields parse_error_response(std::string_view payload) {
    ErrorFields fields;
    while (!payload.empty() && payload[0] != '\0') {
        char type = payload[0];
        payload.remove_prefix(1);
        auto end = payload.find('\0');
        auto value = payload.substr(0, end);
        payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
        if (type == 'C') fields.code = utf8_lossy(value);
        if (type == 'M') fields.message = utf8_lossy(value);
    }
    return fields;
}

// The list is zero-terminated names ending with an empty name; only an exact match counts.
bool offers_scram(std::string_view mechanisms) {
    while (!mechanisms.empty() && mechanisms[0] != '\0') {
        auto end = mechanisms.find('\0');
        if (mechanisms.substr(0, end) == SCRAM_MECHANISM) return true;
        if (end == std::string_view::npos) break;
        mechanisms.remove_prefix(end + 1);
    }
    return false;
}

std::string demands(std::uint32_t method) {
    return "server demands authentication (method " + std::to_string(method) + ")";
}

// The SCRAM exchange that the start-up may ask for; tells whether the server proved itself.
class Authentication {
public:
    explicit Authentication(std::optional<std::string_view> password) : password_(password) {}

    // Handles one Authentication message. Nothing: go on reading. A text: the probe fails with it.
    std::optional<std::string> handle(std::uint32_t code, std::string_view data, Wire& wire) {
        switch (code) {
            case AUTH_OK:
                // With a password, AuthenticationOk is accepted only after the server's final SASL
                // message was verified; without one, any successful login passes.
                if (password_ && !server_proved_)
                    return std::string("handshake: the server let us in without proving that it knows the password");
                return std::nullopt;
            case AUTH_SASL: {
                // A missing password, a second SASL request or a server without SCRAM-SHA-256 ends
                // the probe, as any other method does through the default case.
                if (!password_ || scram_ || !offers_scram(data)) return demands(code);
                auto nonce = ScramClient::random_nonce();
                if (nonce.empty()) return std::string("handshake: the system random source failed");
                scram_.emplace(std::string(*password_), std::move(nonce));
                std::string first = scram_->client_first();
                // The initial response body is the mechanism name, a zero byte, the client-first
                // message's length as four bytes, and then the message.
                std::string body(SCRAM_MECHANISM);
                body += '\0';
                put_u32(body, static_cast<std::uint32_t>(first.size()));
                body += first;
                if (auto sent = wire.write_all(frontend_message('p', body)); !sent) return "write auth: " + sent.error();
                return std::nullopt;
            }
            case AUTH_SASL_CONTINUE: {
                // sent_final_ allows this step only once, and only after the initial response.
                if (!scram_ || sent_final_) return "handshake: unexpected SASL message " + std::to_string(code);
                auto final = scram_->client_final(data);
                if (!final) return "handshake: " + final.error();
                sent_final_ = true;
                if (auto sent = wire.write_all(frontend_message('p', *final)); !sent) return "write auth: " + sent.error();
                return std::nullopt;
            }
            case AUTH_SASL_FINAL: {
                // Accepted only after our proof went out, since the expected signature exists only
                // from then on.
                if (!scram_ || !sent_final_) return "handshake: unexpected SASL message " + std::to_string(code);
                if (auto verified = scram_->verify_server_final(data); !verified) return "handshake: " + verified.error();
                server_proved_ = true;
                return std::nullopt;
            }
            default:
                return demands(code);
        }
    }

    // At ReadyForQuery: a server that was given no chance to prove itself is not taken for ours.
    std::optional<std::string> check_ready() const {
        // Catches a ReadyForQuery that arrives after a password was given but before any verified
        // final SASL message.
        if (password_ && !server_proved_)
            return std::string("handshake: the server let us in without proving that it knows the password");
        return std::nullopt;
    }

private:
    // A view of the caller's password, so the caller's string must outlive the handshake.
    std::optional<std::string_view> password_;
    // Created at the first SASL request; its presence also marks that such a request was already
    // seen.
    std::optional<ScramClient> scram_;
    bool sent_final_ = false;
    bool server_proved_ = false;
};

// Nothing when the server is ready for the query; else the outcome that the start-up decided.
std::optional<ProbeOutcome> handshake(Wire& wire, std::optional<std::string_view> password) {
    Authentication authentication(password);
    for (;;) {
        auto message = wire.read_message();
        if (!message) return ProbeOutcome::failed("handshake: " + message.error());
        switch (message->type) {
            case 'R': {
                const auto& payload = message->payload;
                // A payload shorter than four bytes gets a code that no case matches, so it ends
                // in the default "demands" failure.
                std::uint32_t code = payload.size() >= 4 ? get_u32(payload) : 0xffff'ffffu;
                std::string_view data = payload.size() >= 4 ? std::string_view(payload).substr(4) : std::string_view();
                if (auto failure = authentication.handle(code, data, wire)) return ProbeOutcome::failed(*failure);
                break;
            }
            case 'E': {
                auto fields = parse_error_response(message->payload);
                // The one SQLSTATE handled on its own: reported as not yet accepting, with the
                // server's message, instead of as a failure.
                if (fields.code == "57P03") return ProbeOutcome::not_yet_accepting(fields.message);
                return ProbeOutcome::failed(fields.code + ": " + fields.message);
            }
            // ReadyForQuery ends the handshake; the empty result sends the caller on to the query.
            case 'Z':
                if (auto failure = authentication.check_ready()) return ProbeOutcome::failed(*failure);
                return std::nullopt;
            default:
                break;  // ParameterStatus, BackendKeyData, NoticeResponse and the like
        }
    }
}

ProbeOutcome query_select_1(Wire& wire) {
    // A simple Query body is the SQL text followed by a zero byte.
    std::string query("select 1");
    query += '\0';
    if (auto sent = wire.write_all(frontend_message('Q', query)); !sent)
        return ProbeOutcome::failed("write query: " + sent.error());
    bool row_seen = false;
    for (;;) {
        auto message = wire.read_message();
        if (!message) return ProbeOutcome::failed("query read: " + message.error());
        switch (message->type) {
            case 'D':
                row_seen = true;
                break;
            case 'E': {
                auto fields = parse_error_response(message->payload);
                return ProbeOutcome::failed("query " + fields.code + ": " + fields.message);
            }
            case 'Z':
                (void)wire.write_all(frontend_message('X', {}));  // a failed goodbye changes nothing
                // Success needs at least one DataRow before ReadyForQuery; Terminate is sent in
                // either case.
                if (row_seen) return ProbeOutcome::accepting();
                return ProbeOutcome::failed("connected but `select 1` returned no row");
            default:
                break;  // RowDescription, CommandComplete, NoticeResponse and the like
        }
    }
}

}  // namespace

ProbeOutcome probe_postgres(std::uint16_t port, std::string_view database, std::optional<std::string_view> password,
                            const ProbeLimits& limits, ClockAndThreads& clock) {
    // One deadline, fixed before connecting, bounds the whole probe; the connect itself gets the
    // smaller of its own limit and the overall one.
    const auto deadline = clock.now() + limits.overall;
    auto client = TcpClient::connect("127.0.0.1", port, std::min(limits.connect, limits.overall));
    if (!client) return ProbeOutcome::failed("connect: " + os_error_text(client.error()));
    (void)client->set_no_delay();  // a failure only makes the probe slower
    Wire wire(std::move(*client), limits, clock, deadline);
    if (auto sent = wire.write_all(startup_message(database)); !sent)
        return ProbeOutcome::failed("write startup: " + sent.error());
    // handshake returns an outcome only when it has decided the probe; otherwise the session is
    // ready for the query.
    if (auto decided = handshake(wire, password)) return *decided;
    return query_select_1(wire);
}

// Probes with the stored password when there is one, else without; the view points into the local
// string, which lives until the call returns.
ProbeOutcome probe_postgres(std::uint16_t port, std::string_view database) {
    auto password = stored_db_password();
    return probe_postgres(port, database, password ? std::optional<std::string_view>(*password) : std::nullopt);
}

}  // namespace vantrel
