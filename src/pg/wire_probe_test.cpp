/*
 * Checks probe_postgres against ScriptedPgServer, whose callback plays the server's side of each
 * connection, and once against a real server when one can be started. Each script reads the
 * start-up message and then replies byte for byte, so each test pins down one path through the
 * probe: the exact bytes it sends, the messages it skips, how each reply maps to an outcome, the
 * overall limit on a fake clock, and the SCRAM exchange in which the server must prove it knows
 * the password. Values the server's script sets are atomics, read afterwards by the test.
 */
#include "pg/wire_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_clock.h"
#include "testing/test_pg_server.h"

namespace vantrel {

// Lets googletest print an outcome in failure messages as Kind(text); the names are indexed by the
// enum's value, so they must stay in the order Kind declares.
void PrintTo(const ProbeOutcome& outcome, std::ostream* os) {
    static const char* names[] = {"Accepting", "NotYetAccepting", "Failed"};
    *os << names[static_cast<int>(outcome.kind)] << "(" << outcome.text << ")";
}

namespace {

using namespace std::chrono_literals;
using testing::auth_code;
using testing::error_fields;
using testing::PgPeer;
using testing::ScriptedPgServer;

using Kind = ProbeOutcome::Kind;

// Probes the database "vantrel" on the scripted server's port with the real clock; with no
// password by default, a SASL request from the server is refused.
ProbeOutcome probe(const ScriptedPgServer& server, std::optional<std::string_view> password = std::nullopt,
                   ProbeLimits limits = {}) {
    return probe_postgres(server.port(), "vantrel", password, limits);
}

TEST(WireProbe, NothingListeningIsAConnectFailure) {
    std::uint16_t port;
    {
        // The server is destroyed at the end of this block, leaving a port on which nothing
        // listens, so the connect step itself must fail.
        ScriptedPgServer gone([](PgPeer&) {});
        port = gone.port();
    }
    auto outcome = probe_postgres(port, "vantrel", std::nullopt);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.text.starts_with("connect: ")) << outcome.text;
}

TEST(WireProbe, SendsTheStartupQueryAndGoodbyeAndSkipsOtherMessages) {
    ScriptedPgServer server([](PgPeer& peer) {
        peer.read_startup();
        // After AuthenticationOk the ParameterStatus, BackendKeyData and NoticeResponse messages
        // must all be skipped on the way to the query.
        peer.send('R', auth_code(0));
        peer.send('S', std::string("TimeZone\0UTC\0", 13));
        peer.send('K', std::string(8, '\x01'));
        peer.send('N', error_fields("01000", "a notice"));
        testing::serve_select_1(peer);
    });
    EXPECT_EQ(probe(server), ProbeOutcome::accepting());
    auto sent = server.received_after(1);
    // The start-up's length field counts the whole message, 8 + 30 + 39 = 77 bytes; the protocol
    // version follows it, and the parameter list ends with one more zero byte.
    std::string startup = std::string("\0\0\0\x4d\0\3\0\0", 8) + std::string("user\0vantrel\0database\0vantrel\0", 30) +
                          std::string("application_name\0vantrel-bridge-probe\0\0", 39);
    // The query's length counts itself and "select 1" with its terminator, 4 + 9 = 13; Terminate
    // carries only its length, 4.
    std::string query = std::string("Q\0\0\0\x0dselect 1\0", 14);
    std::string terminate = std::string("X\0\0\0\x04", 5);
    // These three messages in this order and nothing else: no password message goes out, since
    // none was given and none was asked for.
    EXPECT_EQ(sent[0], startup + query + terminate);
}

// Outcomes of the start-up and the query that the server's replies decide (no password given).
TEST(WireProbe, OutcomesOfTheServersReplies) {
    struct Case {
        const char* name;
        std::function<void(PgPeer&)> after_startup;
        ProbeOutcome expected;
    };
    // With its four-byte length field this payload makes a message of exactly
    // PROBE_MAX_MESSAGE_LENGTH, the largest that is still taken.
    const std::string big_notice(1'048'576 - 4, 'x');
    // Only an error reply to the start-up becomes NotYetAccepting (SQLSTATE 57P03) or "{SQLSTATE}:
    // {message}"; later errors carry their step's prefix. An R message shorter than its four-byte
    // code reads as method 4294967295, the largest uint32. The raw lengths 3 and 1,048,577 lie one
    // under the length field's own four bytes and one over the limit.
    std::vector<Case> cases = {
        {"starting up",
         [](PgPeer& p) { p.send('E', error_fields("57P03", "the database system is starting up")); },
         ProbeOutcome::not_yet_accepting("the database system is starting up")},
        {"no such database",
         [](PgPeer& p) { p.send('E', error_fields("3D000", "database \"vantrel\" does not exist")); },
         ProbeOutcome::failed("3D000: database \"vantrel\" does not exist")},
        {"error without fields", [](PgPeer& p) { p.send('E', std::string(1, '\0')); }, ProbeOutcome::failed(": ")},
        {"cleartext password", [](PgPeer& p) { p.send('R', auth_code(3)); },
         ProbeOutcome::failed("server demands authentication (method 3)")},
        {"md5 password", [](PgPeer& p) { p.send('R', auth_code(5, "salt")); },
         ProbeOutcome::failed("server demands authentication (method 5)")},
        {"sasl without a password to give",
         [](PgPeer& p) { p.send('R', auth_code(10, std::string("SCRAM-SHA-256\0\0", 15))); },
         ProbeOutcome::failed("server demands authentication (method 10)")},
        {"short authentication message", [](PgPeer& p) { p.send('R', std::string("\0\0", 2)); },
         ProbeOutcome::failed("server demands authentication (method 4294967295)")},
        {"length below 4", [](PgPeer& p) { p.send_raw(std::string("S\0\0\0\3", 5)); },
         ProbeOutcome::failed("handshake: absurd message length 3")},
        {"length above 1 MiB", [](PgPeer& p) { p.send_raw(std::string("S\0\x10\0\1", 5)); },
         ProbeOutcome::failed("handshake: absurd message length 1048577")},
        {"closed at once", [](PgPeer& p) { p.hang_up(); }, ProbeOutcome::failed("handshake: failed to fill whole buffer")},
        {"a 1 MiB message is taken",
         [&](PgPeer& p) {
             // Auth code 0 is AuthenticationOk; a notice of the full allowed size must be read and
             // skipped before the query goes out.
             p.send('R', auth_code(0));
             p.send('N', big_notice);
             testing::serve_select_1(p);
         },
         ProbeOutcome::accepting()},
        {"no row",
         [](PgPeer& p) {
             // ReadyForQuery lets the probe send its query, which is read and answered with
             // CommandComplete for zero rows and no DataRow.
             p.send('R', auth_code(0));
             p.send('Z', "I");
             p.read_message();
             p.send('C', std::string("SELECT 0\0", 9));
             p.send('Z', "I");
             p.read_message();
         },
         ProbeOutcome::failed("connected but `select 1` returned no row")},
        {"query error (no special case for 57P03)",
         [](PgPeer& p) {
             p.send('R', auth_code(0));
             p.send('Z', "I");
             p.read_message();
             // A 57P03 error to the query, unlike one to the start-up, is a plain failure with the
             // "query " prefix.
             p.send('E', error_fields("57P03", "shutting down"));
         },
         ProbeOutcome::failed("query 57P03: shutting down")},
        {"closed during the query",
         [](PgPeer& p) {
             p.send('R', auth_code(0));
             p.send('Z', "I");
             p.read_message();
             // Hanging up right after reading the query leaves the probe's read of the reply
             // short.
             p.hang_up();
         },
         ProbeOutcome::failed("query read: failed to fill whole buffer")},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so one script's connection never meets another's.
        ScriptedPgServer server([&](PgPeer& peer) {
            peer.read_startup();
            c.after_startup(peer);
        });
        EXPECT_EQ(probe(server), c.expected) << c.name;
    }
}

TEST(WireProbe, NothingIsSentAfterANotYetAcceptingReply) {
    std::atomic<bool> quiet{false};
    ScriptedPgServer server([&](PgPeer& peer) {
        peer.read_startup();
        peer.send('E', error_fields("57P03", "the database system is starting up"));
        // Set by the server's script: whether the client closed after the error without sending
        // anything more, Terminate included.
        quiet = peer.client_closed_quietly();
    });
    EXPECT_EQ(probe(server).kind, Kind::NotYetAccepting);
    server.received_after(1);
    EXPECT_TRUE(quiet);
}

TEST(WireProbe, TerminateIsSentWhenNoRowCame) {
    ScriptedPgServer server([](PgPeer& peer) {
        peer.read_startup();
        peer.send('R', auth_code(0));
        peer.send('Z', "I");
        peer.read_message();
        // No DataRow and no CommandComplete before ReadyForQuery; the probe must still send
        // Terminate before reporting the missing row.
        peer.send('Z', "I");
        peer.read_message();
    });
    EXPECT_EQ(probe(server).text, "connected but `select 1` returned no row");
    EXPECT_TRUE(server.received_after(1)[0].ends_with(std::string("X\0\0\0\x04", 5)));
}

// The server keeps talking and never gets ready; the overall limit passes on the probe's clock
// (a fake one that the server moves past the limit after a few notices).
TEST(WireProbe, AServerThatNeverGetsReadyIsCutOffByTheOverallLimit) {
    // Shared by both sides: the probe measures its overall limit on it and the server's script
    // moves it.
    testing::FakeClockAndThreads clock;
    std::atomic<bool> done{false};
    ScriptedPgServer server([&](PgPeer& peer) {
        peer.read_startup();
        peer.send('R', auth_code(0));
        for (int sent = 0; !done; ++sent) {
            // After three notices the clock jumps by the full 300 ms limit, so the probe's next
            // check finds no time left; the 20 ms pause paces the notices in real time.
            if (sent == 3) clock.advance(300ms);
            peer.send('N', error_fields("01000", "still here"));
            std::this_thread::sleep_for(20ms);
        }
    });
    ProbeLimits limits;
    limits.overall = 300ms;
    auto outcome = probe_postgres(server.port(), "vantrel", std::nullopt, limits, clock);
    // Ends the server's loop once the probe has given up, so the script can return.
    done = true;
    // The limit ran out while the start-up was still waiting for ReadyForQuery, hence the
    // "handshake: " prefix.
    EXPECT_EQ(outcome, ProbeOutcome::failed("handshake: the probe took longer than its limit of 300 ms"));
}

TEST(WireProbe, ScramLogsInAndChecksTheServersProof) {
    const std::string password = "0123abcd";
    std::atomic<bool> proof_ok{false};
    ScriptedPgServer server([&](PgPeer& peer) {
        peer.read_startup();
        // serve_scram reports whether the client's proof matched; only then is the query served.
        proof_ok = testing::serve_scram(peer, password);
        if (proof_ok) testing::serve_select_1(peer);
    });
    EXPECT_EQ(probe(server, password), ProbeOutcome::accepting());
    // SCRAM sends a proof derived from the password, so the password itself must not appear among
    // the bytes received.
    EXPECT_EQ(server.received_after(1)[0].find(password), std::string::npos);
    EXPECT_TRUE(proof_ok);

    // The same script now checks "wrong" against its password; the refusal is an error reply to
    // the start-up, so it reads "{SQLSTATE}: {message}" with no step prefix.
    EXPECT_EQ(probe(server, "wrong"), ProbeOutcome::failed("28P01: password authentication failed for user \"vantrel\""));
}

// With a password to give, the server must prove it knows it; the password never leaves us.
TEST(WireProbe, AServerThatDoesNotProveItselfIsRefused) {
    const std::string password = "0123abcd";
    struct Case {
        const char* name;
        std::function<void(PgPeer&)> after_startup;
        std::string expected;
    };
    // Each case gives the server a way in without SCRAM, or a SCRAM exchange the probe must not
    // trust; with a password to give, every one ends in failure.
    std::vector<Case> cases = {
        {"lets us in without asking", [](PgPeer& p) { testing::serve_select_1(p); },
         "handshake: the server let us in without proving that it knows the password"},
        {"lets us in without asking (AuthenticationOk)",
         [](PgPeer& p) {
             p.send('R', auth_code(0));
             testing::serve_select_1(p);
         },
         "handshake: the server let us in without proving that it knows the password"},
        {"asks for the password in the clear", [](PgPeer& p) { p.send('R', auth_code(3)); },
         "server demands authentication (method 3)"},
        {"offers only another SASL mechanism",
         [](PgPeer& p) { p.send('R', auth_code(10, std::string("SCRAM-SHA-256-PLUS\0\0", 20))); },
         "server demands authentication (method 10)"},
        {"signs wrongly", [&](PgPeer& p) { testing::serve_scram(p, password, /*wrong_server_signature=*/true); },
         "handshake: the server's SCRAM signature does not match: it does not know the password"},
        {"skips the challenge",
         [](PgPeer& p) {
             // Only SCRAM-SHA-256 is offered; the probe's first SASL message is read, and then
             // code 12, the final message, arrives where the challenge (code 11) belongs.
             p.send('R', auth_code(10, std::string("SCRAM-SHA-256\0\0", 15)));
             p.read_message();
             p.send('R', auth_code(12, "v=AAAA"));
         },
         "handshake: unexpected SASL message 12"},
    };
    for (const auto& c : cases) {
        ScriptedPgServer server([&](PgPeer& peer) {
            peer.read_startup();
            c.after_startup(peer);
        });
        EXPECT_EQ(probe(server, password), ProbeOutcome::failed(c.expected)) << c.name;
        // Whatever the server did, the password appears in nothing the probe sent.
        for (const auto& bytes : server.received_after(1)) EXPECT_EQ(bytes.find(password), std::string::npos) << c.name;
    }
}

// One real server (as an unprivileged user when we are root) for the outcomes that matter.
TEST(WireProbe, AgainstARealServer) {
    // Skipped, not failed, where no real server can be started.
    auto started = testing::PgTestServer::start("probe");
    if (!started) GTEST_SKIP() << started.error();
    auto& server = *started;
    EXPECT_EQ(probe_postgres(server->port(), "postgres", server->password()), ProbeOutcome::accepting());
    EXPECT_EQ(probe_postgres(server->port(), "postgres", "not-the-password"),
              ProbeOutcome::failed("28P01: password authentication failed for user \"vantrel\""));
    EXPECT_EQ(probe_postgres(server->port(), "nope", server->password()),
              ProbeOutcome::failed("3D000: database \"nope\" does not exist"));
    // A real server that asks for SCRAM is refused when the probe has no password to give.
    EXPECT_EQ(probe_postgres(server->port(), "postgres", std::nullopt),
              ProbeOutcome::failed("server demands authentication (method 10)"));
}

}  // namespace
}  // namespace vantrel
