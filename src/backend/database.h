// The local backend's connection to its PostgreSQL database (libpq), from the address in
// QV_LOCAL_DATABASE_URL. One connection, opened on first use and opened again after it broke, so
// the backend reconnects by itself when the database comes back. Every step has a time limit:
// connecting, each statement (a server that stops answering is given up on and the connection
// dropped), and the whole call. Statements carry their values as parameters, never inside the SQL text.
//
// No text that leaves this class holds the address's password: error texts have it masked, and
// the address is shown only in its display form (without password).
//
// Thread-safety: any thread may call; calls take turns on the one connection (a timed lock, so a
// caller waits at most its own limit for an earlier call to finish).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "program/clock_and_threads.h"

struct pg_conn;

namespace vantrel {

// The health request of the program that supervises the backend gives up after 3 s, so one
// call, its wait for the connection included, ends well within that.
struct DatabaseLimits {
    std::chrono::milliseconds connect{1500};
    std::chrono::milliseconds statement{1500};
    std::chrono::milliseconds call{2500};  // the whole call: waiting its turn, connecting, running
};

// Rows of a result as texts (absent: SQL NULL).
struct QueryRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
};

struct DatabaseLiveness {
    bool ok = false;
    std::string error;  // empty when ok
};

class Database {
public:
    // `url` absent: no database was given; every call then fails with NOT_CONFIGURED. The limits
    // run on `clock`.
    explicit Database(std::optional<std::string> url, DatabaseLimits limits = {},
                      ClockAndThreads& clock = real_clock_and_threads());
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    static constexpr std::string_view NOT_CONFIGURED = "QV_LOCAL_DATABASE_URL is not set";

    bool url_set() const { return url_.has_value(); }
    // "postgresql://vantrel@127.0.0.1:5432/vantrel", or a note when there is no usable address.
    const std::string& display_url() const { return display_url_; }

    // Runs "select 1": whether the database answers, and why not.
    DatabaseLiveness check_live();

    // Runs one statement with its parameters ($1, $2, ...; absent: NULL), within the limits.
    std::expected<QueryRows, std::string> execute(std::string_view sql,
                                                  const std::vector<std::optional<std::string>>& params = {});

    // The text with every form of the password replaced by "***".
    std::string masked(std::string_view text) const;

private:
    using Deadline = std::chrono::steady_clock::time_point;

    std::expected<void, std::string> connect(Deadline deadline, std::chrono::milliseconds limit);
    std::expected<QueryRows, std::string> run(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                                              Deadline deadline, std::chrono::milliseconds limit);
    void drop_connection();
    void note_state(bool up, const std::string& error);

    // How much of the time up to a deadline is left by the clock (0 when none).
    std::chrono::milliseconds left_until(Deadline deadline) const;

    std::optional<std::string> url_;
    DatabaseLimits limits_;
    ClockAndThreads& clock_;
    std::string display_url_;
    bool url_readable_ = false;
    std::vector<std::string> secrets_;  // the password as given and as decoded

    std::timed_mutex turn_;  // held for each call; guards the members below
    pg_conn* conn_ = nullptr;
    std::optional<bool> was_up_;  // for logging only the changes
};

}  // namespace vantrel
