#include "backend/agent_runs.h"

#include <charconv>
#include <cstdint>

#include "backend/backend_log.h"
#include "json/reader.h"

namespace vantrel {

namespace {

using json::field;
using json::Presence;

const json::Record<SuperviseRun> supervise_run_record{
    "SuperviseRun",
    {
        field<&SuperviseRun::run_id>("run_id"),
        field<&SuperviseRun::project_id>("project_id"),
        field<&SuperviseRun::dispatch_id>("dispatch_id", Presence::Defaulted),
        field<&SuperviseRun::marker>("marker", Presence::Defaulted),
    }};

constexpr std::string_view CREATE_TABLE = R"sql(
CREATE TABLE IF NOT EXISTS supervised_agent_runs (
    run_id      text PRIMARY KEY,
    project_id  numeric(20, 0) NOT NULL,
    dispatch_id jsonb NOT NULL,
    marker      text NOT NULL,
    handed_at   timestamptz NOT NULL DEFAULT now(),
    handoffs    integer NOT NULL DEFAULT 1
))sql";

// The age of a run is the time of its last hand-off.
constexpr std::string_view CREATE_AGE_INDEX = R"sql(
CREATE INDEX IF NOT EXISTS supervised_agent_runs_by_age ON supervised_agent_runs (handed_at))sql";

// Whether the table and its index are there; asked without a lock. CREATE INDEX locks the table
// against the vacuum even when the index exists, and the server then cancels the vacuum: made at
// every hand-off, it kept a flood's dropped runs from ever being vacuumed, and their room from
// being used again.
constexpr std::string_view TABLE_MADE = R"sql(
SELECT to_regclass('supervised_agent_runs_by_age') IS NOT NULL)sql";

constexpr std::string_view UPSERT_RUN = R"sql(
INSERT INTO supervised_agent_runs (run_id, project_id, dispatch_id, marker)
VALUES ($1, $2::numeric, $3::jsonb, $4)
ON CONFLICT (run_id) DO UPDATE SET
    project_id = EXCLUDED.project_id,
    dispatch_id = EXCLUDED.dispatch_id,
    marker = EXCLUDED.marker,
    handed_at = now(),
    handoffs = supervised_agent_runs.handoffs + 1)sql";

// Walks the runs from the newest down to the first one past those kept, by number or by the
// bytes their values take as stored (none when there are no more), and drops that one and every
// older one. The walk follows the index and stops at that run. Hand-offs take turns on the
// backend's one connection, each at a time of its own; a run of the same time as that first one
// (written by something else) goes too.
constexpr std::string_view DROP_OLDEST_RUNS = R"sql(
DELETE FROM supervised_agent_runs
WHERE handed_at <= (
    SELECT handed_at FROM (
        SELECT handed_at, row_number() OVER newest_first AS runs,
               sum(pg_column_size(run_id) + pg_column_size(dispatch_id) + pg_column_size(marker))
                   OVER newest_first AS bytes
        FROM supervised_agent_runs
        WINDOW newest_first AS (ORDER BY handed_at DESC ROWS UNBOUNDED PRECEDING)) AS newest
    WHERE runs > $1::bigint OR bytes > $2::bigint
    ORDER BY handed_at DESC
    LIMIT 1)
RETURNING true)sql";

// The runs dropped and not yet vacuumed, as the server's statistics count them (a second or so
// late).
constexpr std::string_view DROPPED_RUNS = R"sql(
SELECT n_dead_tup FROM pg_stat_user_tables WHERE relid = 'supervised_agent_runs'::regclass)sql";

// The server vacuums a table when a fifth of its rows are dead, and looks at most once a minute:
// meanwhile a flood of hand-offs at the largest sizes drops over a hundred megabytes, whose room
// the table then keeps. The backend vacuums it itself once this many runs are dropped; a vacuum
// under way (the server's own) is left to finish the work.
constexpr std::int64_t VACUUM_AFTER_DROPPED_RUNS = 64;
constexpr std::string_view VACUUM_RUNS = "VACUUM (SKIP_LOCKED) supervised_agent_runs";

// The database's texts cannot hold U+0000: the client library takes each value as a C string
// and would store a text cut at the first one (so "r1\u0000x" would overwrite run "r1"), and
// jsonb refuses it outright.
bool text_holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool json_holds_nul(const nlohmann::json& value) {
    if (value.is_string()) return text_holds_nul(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [name, member] : value.items())
            if (text_holds_nul(name) || json_holds_nul(member)) return true;
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (json_holds_nul(element)) return true;
    }
    return false;
}

BodyRefusal holds_nul_refusal(std::string_view field) {
    return BodyRefusal{BodyRefusal::Kind::BadValue, "`" + std::string(field) + "` holds U+0000, which cannot be kept"};
}

BodyRefusal too_large_refusal(std::string_view field, std::size_t size, std::string_view unit, std::size_t kept) {
    return BodyRefusal{BodyRefusal::Kind::ValueTooLarge, "`" + std::string(field) + "` is " + std::to_string(size) +
                                                             std::string(unit) + ", more than the " +
                                                             std::to_string(kept) + " kept"};
}

// Vacuums the table when enough runs were dropped since it was last vacuumed; a failure is
// logged, and the next hand-off that drops a run tries again.
void make_room_of_dropped_runs(Database& database) {
    auto counted = database.execute(DROPPED_RUNS);
    if (!counted || counted->rows.empty() || counted->rows[0].empty() || !counted->rows[0][0]) return;
    std::int64_t runs = 0;
    const std::string& text = *counted->rows[0][0];
    if (std::from_chars(text.data(), text.data() + text.size(), runs).ec != std::errc() ||
        runs < VACUUM_AFTER_DROPPED_RUNS)
        return;
    if (auto vacuumed = database.execute(VACUUM_RUNS); !vacuumed)
        backend_log("supervise: cannot vacuum the dropped runs — " + vacuumed.error());
}

std::string dispatch_json(const nlohmann::json& dispatch_id) {
    return dispatch_id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<SuperviseRun, BodyRefusal> decode_supervise_run(std::string_view body) {
    auto run = json::decode(supervise_run_record, body, JSON_DEPTH_LIMIT);
    if (!run) {
        const auto kind = run.error().category == json::DecodeError::Category::Data ? BodyRefusal::Kind::WrongShape
                                                                                    : BodyRefusal::Kind::Malformed;
        return std::unexpected(BodyRefusal{kind, run.error().text()});
    }
    if (run->run_id.empty()) return std::unexpected(BodyRefusal{BodyRefusal::Kind::WrongShape, "run_id must not be empty"});
    if (run->run_id.size() > SUPERVISE_RUN_ID_BYTES)
        return std::unexpected(too_large_refusal("run_id", run->run_id.size(), " bytes", SUPERVISE_RUN_ID_BYTES));
    if (run->marker.size() > SUPERVISE_TEXT_BYTES)
        return std::unexpected(too_large_refusal("marker", run->marker.size(), " bytes", SUPERVISE_TEXT_BYTES));
    if (auto size = dispatch_json(run->dispatch_id).size(); size > SUPERVISE_DISPATCH_BYTES)
        return std::unexpected(too_large_refusal("dispatch_id", size, " bytes of JSON", SUPERVISE_DISPATCH_BYTES));
    if (text_holds_nul(run->run_id)) return std::unexpected(holds_nul_refusal("run_id"));
    if (json_holds_nul(run->dispatch_id)) return std::unexpected(holds_nul_refusal("dispatch_id"));
    if (text_holds_nul(run->marker)) return std::unexpected(holds_nul_refusal("marker"));
    return std::move(*run);
}

std::expected<void, std::string> record_supervised_run(Database& database, const SuperviseRun& run, KeptRuns kept) {
    auto made = database.execute(TABLE_MADE);
    if (!made) return std::unexpected(made.error());
    if (made->rows.empty() || made->rows[0].empty() || made->rows[0][0] != "t") {
        for (const auto statement : {CREATE_TABLE, CREATE_AGE_INDEX})
            if (auto created = database.execute(statement); !created) return std::unexpected(created.error());
    }
    auto stored = database.execute(
        UPSERT_RUN, {run.run_id, std::to_string(run.project_id), dispatch_json(run.dispatch_id), run.marker});
    if (!stored) return std::unexpected(stored.error());
    // The run is kept either way; the next hand-off drops what this one could not.
    auto dropped = database.execute(DROP_OLDEST_RUNS, {std::to_string(kept.runs), std::to_string(kept.bytes)});
    if (!dropped) {
        backend_log("supervise: cannot drop the runs beyond the " + std::to_string(kept.runs) + " (" +
                    std::to_string(kept.bytes) + " bytes) kept — " + dropped.error());
        return {};
    }
    if (!dropped->rows.empty()) make_room_of_dropped_runs(database);
    return {};
}

}  // namespace vantrel
