#include "backend/database.h"

#include <libpq-fe.h>

#include <algorithm>

#include "backend/backend_log.h"
#include "platform/os_error.h"
#include "platform/socket_wait.h"

namespace vantrel {

namespace {

// libpq's messages run over several lines ("...failed: Connection refused\n\tIs the server
// running...?\n"); a log line and a JSON member take them better on one.
std::string one_line(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::string connection_error(pg_conn* conn) {
    auto text = one_line(PQerrorMessage(conn));
    return text.empty() ? std::string("the connection to the database failed") : text;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    auto tenths = limit.count() / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + "s";
}

// The password as written in a URI's user part ("postgresql://user:pw@host/db"), before any
// percent-decoding, so that an error that echoes the address cannot show it either.
std::optional<std::string> raw_uri_password(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(userinfo.substr(colon + 1));
}

struct ParsedAddress {
    std::string display;
    std::optional<std::string> password;
};

std::optional<ParsedAddress> parse_address(const std::string& url) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    // The parser's message may quote the malformed part of the address, password included, so
    // it is not passed on.
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    auto value = [&](std::string_view key) -> std::optional<std::string> {
        for (auto* o = options; o->keyword; ++o)
            if (key == o->keyword && o->val && *o->val) return std::string(o->val);
        return std::nullopt;
    };
    ParsedAddress parsed;
    parsed.password = value("password");
    parsed.display = "postgresql://";
    if (auto user = value("user")) parsed.display += *user + "@";
    parsed.display += value("host").value_or(value("hostaddr").value_or("localhost"));
    if (auto port = value("port")) parsed.display += ":" + *port;
    parsed.display += "/" + value("dbname").value_or("");
    PQconninfoFree(options);
    return parsed;
}

// The server's notices ("relation … already exists, skipping" at every hand-off) would reach
// standard error, the sidecar log, unformatted and once per request; only its warnings are worth
// a line there.
void log_warnings(void* database, const PGresult* result) {
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (!severity || std::string_view(severity) != "WARNING") return;
    backend_log("database: " + static_cast<const Database*>(database)->masked(one_line(PQresultErrorMessage(result))));
}

}  // namespace

Database::Database(std::optional<std::string> url, DatabaseLimits limits, ClockAndThreads& clock)
    : url_(std::move(url)), limits_(limits), clock_(clock) {
    if (!url_) {
        display_url_ = "(no database address)";
        return;
    }
    if (auto parsed = parse_address(*url_)) {
        url_readable_ = true;
        display_url_ = parsed->display;
        if (parsed->password) secrets_.push_back(*parsed->password);
    } else {
        display_url_ = "(an address that is not a PostgreSQL connection address)";
    }
    if (auto raw = raw_uri_password(*url_)) secrets_.push_back(*raw);
    std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
    // The longer form first, so that a shorter one inside it does not leave a part uncovered.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

Database::~Database() {
    std::lock_guard lock(turn_);
    drop_connection();
}

std::chrono::milliseconds Database::left_until(Deadline deadline) const {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now()), std::chrono::milliseconds(0));
}

void Database::drop_connection() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
}

void Database::note_state(bool up, const std::string& error) {
    if (was_up_ == up) return;
    was_up_ = up;
    if (up) backend_log("database: connected to " + display_url_);
    else backend_log("database: cannot use " + display_url_ + " — " + error);
}

std::expected<void, std::string> Database::connect(Deadline deadline, std::chrono::milliseconds limit) {
    if (!url_readable_)
        return std::unexpected("QV_LOCAL_DATABASE_URL is not a PostgreSQL connection address that libpq can read");
    // Ours come first so that the address may override them; only its own values count after
    // it is expanded.
    const std::string timeout = std::to_string(std::max<long long>(1, (limits_.connect.count() + 999) / 1000));
    const char* keys[] = {"application_name", "connect_timeout", "gssencmode", "dbname", nullptr};
    const char* values[] = {"vantrel-backend", timeout.c_str(), "disable", url_->c_str(), nullptr};
    pg_conn* conn = PQconnectStartParams(keys, values, 1);
    if (!conn) return std::unexpected("cannot connect to the database: out of memory");
    auto fail = [&](std::string text) {
        PQfinish(conn);
        return std::unexpected(masked(text));
    };
    if (PQstatus(conn) == CONNECTION_BAD) return fail(connection_error(conn));
    PQsetNoticeReceiver(conn, log_warnings, this);
    // libpq's own connect_timeout is only kept by its blocking calls; this loop keeps ours.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) return fail(connection_error(conn));
        auto ready = wait_socket(PQsocket(conn), state == PGRES_POLLING_READING ? SocketDirection::Read
                                                                                  : SocketDirection::Write,
                                 left_until(deadline));
        if (!ready) return fail("cannot connect to the database: " + os_error_text(ready.error()));
        if (!*ready) return fail("connecting to the database timed out after " + seconds_text(limit));
        state = PQconnectPoll(conn);
    }
    conn_ = conn;
    return {};
}

std::expected<QueryRows, std::string> Database::run(std::string_view sql,
                                                    const std::vector<std::optional<std::string>>& params,
                                                    Deadline deadline, std::chrono::milliseconds limit) {
    const std::string statement(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        // The client library reads each value as a C string: one holding U+0000 would be stored
        // cut short, as another value, so it is refused instead (callers refuse such input first).
        if (p && p->find('\0') != std::string::npos)
            return std::unexpected(std::string("a value holds U+0000, which the database cannot keep"));
        values.push_back(p ? p->c_str() : nullptr);
    }
    auto broken = [&](std::string text) {
        drop_connection();
        return std::unexpected(masked(text));
    };
    if (!PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0))
        return broken(connection_error(conn_));

    QueryRows rows;
    std::optional<std::string> failure;
    for (;;) {
        while (PQisBusy(conn_)) {
            auto ready = wait_socket(PQsocket(conn_), SocketDirection::Read, left_until(deadline));
            if (!ready) return broken("waiting for the database failed: " + os_error_text(ready.error()));
            // The server may be stuck with this statement; a fresh connection is the way on.
            if (!*ready) return broken("the database did not answer within " + seconds_text(limit));
            if (!PQconsumeInput(conn_)) return broken(connection_error(conn_));
        }
        PGresult* result = PQgetResult(conn_);
        if (!result) break;
        switch (PQresultStatus(result)) {
            case PGRES_TUPLES_OK:
                for (int r = 0; r < PQntuples(result); ++r) {
                    auto& row = rows.rows.emplace_back();
                    for (int c = 0; c < PQnfields(result); ++c) {
                        if (PQgetisnull(result, r, c)) row.emplace_back();
                        else row.emplace_back(std::string(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
                    }
                }
                break;
            case PGRES_COMMAND_OK:
                break;
            default:
                if (!failure) failure = one_line(PQresultErrorMessage(result));
                break;
        }
        PQclear(result);
    }
    if (PQstatus(conn_) != CONNECTION_OK) return broken(failure.value_or(connection_error(conn_)));
    if (failure) return std::unexpected(masked(failure->empty() ? "the statement failed" : *failure));
    return rows;
}

std::expected<QueryRows, std::string> Database::execute(std::string_view sql,
                                                        const std::vector<std::optional<std::string>>& params) {
    if (!url_) return std::unexpected(std::string(NOT_CONFIGURED));
    const auto call_end = clock_.now() + limits_.call;
    std::unique_lock lock(turn_, std::defer_lock);
    if (!lock.try_lock_for(left_until(call_end)))
        return std::unexpected("the database connection is still busy with an earlier request");
    // Each step ends at its own limit or at the end of the call, whichever comes first.
    auto step = [&](std::chrono::milliseconds limit) {
        const auto now = clock_.now();
        const auto end = std::min(now + limit, call_end);
        return std::pair{end, std::chrono::ceil<std::chrono::milliseconds>(end - now)};
    };
    auto open = [&]() -> std::expected<void, std::string> {
        auto [end, limit] = step(limits_.connect);
        auto made = connect(end, limit);
        if (!made) note_state(false, made.error());
        return made;
    };

    const bool reused = conn_ != nullptr;
    if (!conn_) {
        if (auto made = open(); !made) return std::unexpected(made.error());
    }
    const auto started = clock_.now();
    auto [end, limit] = step(limits_.statement);
    auto result = run(sql, params, end, limit);
    // A connection that broke while it lay idle (the database was restarted) fails at once; a
    // new one is tried straight away, so a database that is back is seen as back.
    if (!result && reused && !conn_ && clock_.now() - started < limits_.statement / 4 && clock_.now() < call_end) {
        if (auto made = open(); !made) return std::unexpected(made.error());
        auto [again_end, again_limit] = step(limits_.statement);
        result = run(sql, params, again_end, again_limit);
    }
    note_state(conn_ != nullptr, result ? std::string() : result.error());
    return result;
}

DatabaseLiveness Database::check_live() {
    auto rows = execute("select 1");
    if (!rows) return {false, rows.error()};
    if (rows->rows.size() != 1 || rows->rows[0].empty() || rows->rows[0][0] != "1")
        return {false, "the database answered select 1 without its row"};
    return {true, {}};
}

}  // namespace vantrel
