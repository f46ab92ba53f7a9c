// The agent runs that the bridge hands to the backend once it has started an agent program for a
// dispatch (POST /api/bridge/agents/supervise), kept in the database table supervised_agent_runs,
// which is created when missing. A run handed over again is updated, not duplicated. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/database.h"
#include "json/records.h"

namespace vantrel {

struct SuperviseRun {
    std::string run_id;
    std::uint64_t project_id = 0;
    nlohmann::json dispatch_id;  // any JSON value; null when not given
    std::string marker;
};

// The hand-off body, or why it is refused: malformed JSON (400), JSON of the wrong shape (422:
// "missing field `run_id` at line 1 column 2", "run_id must not be empty"), or a text that the
// database cannot keep as sent (400: "`marker` holds U+0000, which cannot be kept"; in any text
// or member name of `dispatch_id` too).
std::expected<SuperviseRun, BodyRefusal> decode_supervise_run(std::string_view body);

// Records the run; the error is the database's (already free of the password).
std::expected<void, std::string> record_supervised_run(Database& database, const SuperviseRun& run);

}  // namespace vantrel
