// The PostgreSQL programs installed with this one (initdb, postgres, createdb, pg_ctl) and the
// way their tools are run. Safe on any thread; run_tool blocks until the tool ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

// The folder of the PostgreSQL programs: `resources/pg/bin`, then `pg/bin`, in the folder of
// this program's executable, else the folder named by QV_PG_BIN_DIR (logged as a fallback for
// development); a folder counts when `pg_ctl` exists in it. Absent when none qualifies, or when
// the executable's folder is unknown.
std::optional<std::filesystem::path> find_pg_bin_dir();

// The same search from a given executable folder and QV_PG_BIN_DIR value.
std::optional<std::filesystem::path> find_pg_bin_dir_from(const std::optional<std::filesystem::path>& exe_dir,
                                                          const std::optional<std::string>& env_dir);

// The program file `name` in the programs folder.
std::filesystem::path pg_program(const std::filesystem::path& bin_dir, std::string_view name);

// A tool that never finishes must not hold the bring-up (and the lifecycle lock) for ever.
inline constexpr std::chrono::seconds RUN_TOOL_LIMIT{300};

struct ToolEnvironment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Runs the program with the arguments (standard input empty, output and error captured) and
// waits for it, at most `limit`; once `stop_requested` answers true the tool is asked to end
// (run_process). Success: its standard output as UTF-8 (ill-formed bytes as U+FFFD), untrimmed.
// Failures: "{path}: {system error}" when it cannot start, "{path} exited {code}: {standard
// error, trimmed}" ("exited signal: 9 (SIGKILL): ..." for a signal), "{path} did not finish
// within {n}s — killed", "{path} was stopped before it finished".
std::expected<std::string, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const ToolEnvironment& environment = {},
                                                 std::chrono::milliseconds limit = RUN_TOOL_LIMIT,
                                                 const std::function<bool()>& stop_requested = {});

}  // namespace vantrel
