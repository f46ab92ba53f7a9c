#include "backend/database.h"

#include <algorithm>

#include "backend/backend_log.h"

namespace vantrel {

// The Windows build has no PostgreSQL client library (none can be built here for it): the
// backend runs, and every database call fails with this text, as for a database that is down.
namespace {
constexpr std::string_view NOT_IN_BUILD = "the PostgreSQL client library is not part of this build";
}

Database::Database(std::optional<std::string> url, DatabaseLimits limits, ClockAndThreads& clock)
    : url_(std::move(url)), limits_(limits), clock_(clock) {
    display_url_ = url_ ? "(a PostgreSQL address this build cannot use)" : "(no database address)";
}

Database::~Database() = default;

void Database::drop_connection() {}

void Database::note_state(bool up, const std::string& error) {
    if (was_up_ == up) return;
    was_up_ = up;
    if (!up) backend_log("database: cannot use " + display_url_ + " — " + error);
}

std::expected<void, std::string> Database::connect(Deadline, std::chrono::milliseconds) {
    if (!url_) return std::unexpected(std::string(NOT_CONFIGURED));
    return std::unexpected(std::string(NOT_IN_BUILD));
}

std::expected<QueryRows, std::string> Database::run(std::string_view, const std::vector<std::optional<std::string>>&,
                                                    Deadline deadline, std::chrono::milliseconds limit) {
    auto connected = connect(deadline, limit);
    note_state(false, connected.error());
    return std::unexpected(connected.error());
}

std::expected<QueryRows, std::string> Database::execute(std::string_view sql,
                                                        const std::vector<std::optional<std::string>>& params) {
    return run(sql, params, clock_.now() + limits_.call, limits_.call);
}

DatabaseLiveness Database::check_live() {
    auto rows = execute("select 1");
    return {rows.has_value(), rows ? std::string() : rows.error()};
}

}  // namespace vantrel
