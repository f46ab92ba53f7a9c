// probe_postgres: does the PostgreSQL server on 127.0.0.1 at a port accept a connection to a
// database as the role "vantrel" and answer "select 1"? A minimal blocking client of the
// frontend/backend protocol 3.0: an unencrypted start-up, SCRAM-SHA-256 password
// authentication, one simple query and the goodbye. It keeps no connection and writes no log
// line; callers log. Any thread that may block can call it (never the window's event loop or an
// async task): a probe takes at most its overall limit.
//
// With a password the server must prove, through SCRAM, that it knows the password too: a server
// that lets us in without asking, or asks for the password in the clear or as MD5, is refused,
// so a foreign server on the port is never taken for ours and never sees the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "program/clock_and_threads.h"

namespace vantrel {

struct ProbeOutcome {
    enum class Kind { Accepting, NotYetAccepting, Failed };
    Kind kind = Kind::Failed;
    // NotYetAccepting: the server's message. Failed: the error, whose prefix names the step that
    // failed ("connect: " when no connection was opened), except for an error reply to the
    // start-up, which reads "{SQLSTATE}: {message}".
    std::string text;

    static ProbeOutcome accepting() { return {Kind::Accepting, {}}; }
    static ProbeOutcome not_yet_accepting(std::string message) { return {Kind::NotYetAccepting, std::move(message)}; }
    static ProbeOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    bool operator==(const ProbeOutcome&) const = default;
};

inline constexpr std::string_view PROBE_ROLE = "vantrel";
inline constexpr std::string_view PROBE_APPLICATION_NAME = "vantrel-bridge-probe";
// Counts the length field itself; a longer message is refused before its payload is read.
inline constexpr std::uint32_t PROBE_MAX_MESSAGE_LENGTH = 1'048'576;

struct ProbeLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds each_read_or_write{5000};
    // The whole probe, so that a server that keeps talking without ever getting ready cannot
    // hold its caller.
    std::chrono::milliseconds overall{15000};
};

// With the password of the cluster in the per-user data folder (none when it cannot be read).
ProbeOutcome probe_postgres(std::uint16_t port, std::string_view database);

// The overall limit runs on `clock` (each read and write also waits no longer than what is left
// of it by that clock).
ProbeOutcome probe_postgres(std::uint16_t port, std::string_view database, std::optional<std::string_view> password,
                            const ProbeLimits& limits = {}, ClockAndThreads& clock = real_clock_and_threads());

}  // namespace vantrel
