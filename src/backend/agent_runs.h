// The agent runs that the bridge hands to the backend once it has started an agent program for a
// dispatch (POST /api/bridge/agents/supervise), kept in the database table supervised_agent_runs,
// which is created when missing. A run handed over again is updated, not duplicated. Any thread.
//
// The route takes no authentication (any program of this computer may call it), so what one
// caller can make the database keep is bounded: the size of each value of a hand-off, and the
// runs kept, in number and in bytes, the ones handed over longest ago dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/database.h"
#include "json/records.h"

namespace vantrel {

// The bridge sends short ids, a marker and the dispatch's id, far below these.
inline constexpr std::size_t SUPERVISE_TEXT_BYTES = 4096;
// The run id is also the key of the table's index, whose entries PostgreSQL keeps below 2704 bytes.
inline constexpr std::size_t SUPERVISE_RUN_ID_BYTES = 2048;
inline constexpr std::size_t SUPERVISE_DISPATCH_BYTES = 16 * 1024;  // `dispatch_id` written as compact JSON

// What is kept of the runs handed over last: at most `runs` of them, whose values take at most
// `bytes` as the database stores them (compressed where it could). The bridge's own runs are a
// few hundred bytes each, so the number bounds them; runs at the largest sizes allowed meet the
// bytes first, some 370 of them.
struct KeptRuns {
    std::size_t runs = 10'000;
    std::size_t bytes = 8 * 1024 * 1024;
};

struct SuperviseRun {
    std::string run_id;
    std::uint64_t project_id = 0;
    nlohmann::json dispatch_id;  // any JSON value; null when not given
    std::string marker;
};

// The hand-off body, or why it is refused: malformed JSON (400), JSON of the wrong shape (422:
// "missing field `run_id` at line 1 column 2", "run_id must not be empty"), a value larger than
// what is kept of it (413: "`marker` is 4097 bytes, more than the 4096 kept"; "`dispatch_id` is
// 16385 bytes of JSON, more than the 16384 kept"), or a text that the database cannot keep as
// sent (400: "`marker` holds U+0000, which cannot be kept"; in any text or member name of
// `dispatch_id` too).
std::expected<SuperviseRun, BodyRefusal> decode_supervise_run(std::string_view body);

// Records the run, then drops the runs handed over before those kept (when that fails, it is
// logged and the next hand-off drops them); the error is the database's (already free of the
// password).
std::expected<void, std::string> record_supervised_run(Database& database, const SuperviseRun& run,
                                                       KeptRuns kept = {});

}  // namespace vantrel
