#include "backend/agent_runs.h"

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

constexpr std::string_view UPSERT_RUN = R"sql(
INSERT INTO supervised_agent_runs (run_id, project_id, dispatch_id, marker)
VALUES ($1, $2::numeric, $3::jsonb, $4)
ON CONFLICT (run_id) DO UPDATE SET
    project_id = EXCLUDED.project_id,
    dispatch_id = EXCLUDED.dispatch_id,
    marker = EXCLUDED.marker,
    handed_at = now(),
    handoffs = supervised_agent_runs.handoffs + 1)sql";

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

}  // namespace

std::expected<SuperviseRun, BodyRefusal> decode_supervise_run(std::string_view body) {
    auto run = json::decode(supervise_run_record, body, JSON_DEPTH_LIMIT);
    if (!run) {
        const auto kind = run.error().category == json::DecodeError::Category::Data ? BodyRefusal::Kind::WrongShape
                                                                                    : BodyRefusal::Kind::Malformed;
        return std::unexpected(BodyRefusal{kind, run.error().text()});
    }
    if (run->run_id.empty()) return std::unexpected(BodyRefusal{BodyRefusal::Kind::WrongShape, "run_id must not be empty"});
    if (text_holds_nul(run->run_id)) return std::unexpected(holds_nul_refusal("run_id"));
    if (json_holds_nul(run->dispatch_id)) return std::unexpected(holds_nul_refusal("dispatch_id"));
    if (text_holds_nul(run->marker)) return std::unexpected(holds_nul_refusal("marker"));
    return std::move(*run);
}

std::expected<void, std::string> record_supervised_run(Database& database, const SuperviseRun& run) {
    if (auto made = database.execute(CREATE_TABLE); !made) return std::unexpected(made.error());
    const std::string dispatch = run.dispatch_id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto stored = database.execute(UPSERT_RUN, {run.run_id, std::to_string(run.project_id), dispatch, run.marker});
    if (!stored) return std::unexpected(stored.error());
    return {};
}

}  // namespace vantrel
