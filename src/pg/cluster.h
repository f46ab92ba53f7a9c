// Bring-up of the database cluster in the per-user data folder, to the point where the database
// "vantrel" answers queries on a loopback port: find the PostgreSQL programs, initialise the
// cluster on first use (refusing a folder that holds anything else), adopt a server that an
// earlier run left running, clear the lock file of a dead server, start a new server on a free
// port under its watch, wait until it answers, create the database when it is missing. Every
// step reports through the bridge log in lines that begin "pg: "; no failure escapes: the result
// is the database's address or nothing.
//
// The cluster uses password authentication: initialisation makes a random password for the role
// "vantrel", kept in qv_pg_password (mode 0600) beside pgdata; the address handed to the sidecar
// carries it, and every text meant for people shows the address without it.
//
// Time and the pauses between polls are those of the supervision's DbEnv::clock() (the real clock
// in the program, a fake one in tests).
//
// A bring-up and a readiness wait can be told to stop: asked between their steps, probes and
// sleeps (and by the tools they run, every 100 ms), they end within a moment of the request; a
// server started and not yet handed to its watch is killed on the way out.
//
// Threads: the bring-up runs on the thread qv-local-tier-bringup or on a restart's thread, under
// the lifecycle lock, and blocks throughout. The other functions keep no state and may be called
// from any thread that may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pg/db_supervision.h"
#include "program/clock_and_threads.h"

namespace vantrel {

inline constexpr std::chrono::seconds PORT_OPEN_LIMIT{60};
inline constexpr std::chrono::milliseconds PORT_OPEN_POLL{200};
// The bring-up's first look again after this, each next one after twice as long, up to the
// polls above: a server that is up within a few tens of milliseconds (a second start) is seen
// at once, and one that takes long is not asked more often than before (each refused probe is
// a line in the server's log).
inline constexpr std::chrono::milliseconds FIRST_POLL{5};
// A server that listens but does not accept connections yet is said in the log only once the
// wait has lasted this long: a routine start gets there within a fraction of it.
inline constexpr std::chrono::seconds NOT_YET_SAID_AFTER{1};

// Why a bring-up or a wait should end now (the program is closing, the awaited server is gone),
// or nothing to go on. Empty: never.
using StopReason = std::function<std::optional<std::string>()>;

// ensure_cluster, then the port of the address (0 without one) stored as the database's port.
std::optional<std::string> start_database(const StopReason& stop = {});
std::optional<std::string> start_database(DbSupervision& supervision, const StopReason& stop = {});

// The database's address (with its password), or nothing when the database is unavailable or
// the bring-up was stopped.
std::optional<std::string> ensure_cluster(const StopReason& stop = {});
std::optional<std::string> ensure_cluster(DbSupervision& supervision, const StopReason& stop = {});

// Probes every 250 ms until the server accepts a query on the database; the time that took, or
// "not accepting connections after {n}s: {last error}" once 120 s have passed, or the stop's
// reason once it gives one. Without a password argument the stored one is used. The time, the
// pauses and the probes' own limits are those of `clock`.
std::expected<std::chrono::milliseconds, std::string> wait_until_accepting(ClockAndThreads& clock, std::uint16_t port,
                                                                           std::string_view database,
                                                                           const StopReason& stop = {});
std::expected<std::chrono::milliseconds, std::string> wait_until_accepting(ClockAndThreads& clock, std::uint16_t port,
                                                                           std::string_view database,
                                                                           std::optional<std::string_view> password,
                                                                           const StopReason& stop = {});

// "postgresql://vantrel:{password}@127.0.0.1:{port}/vantrel": for the sidecar only.
std::string database_url(std::uint16_t port, std::string_view password);
// "postgresql://vantrel@127.0.0.1:{port}/vantrel": the address as logs, replies and reports show it.
std::string database_url_for_display(std::uint16_t port);
// The address with any password removed from its user part.
std::string database_url_without_password(std::string_view url);
// The text after the address's last ":" up to the next "/", as a port; 0 when it is none.
std::uint16_t port_of_database_url(std::string_view url);

}  // namespace vantrel
