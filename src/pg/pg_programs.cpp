/*
 * Finds the folder of the bundled PostgreSQL programs and runs one of them as a child process. The
 * tool's outcome becomes either its standard output or a one-line error text. find_pg_bin_dir
 * reads the executable's folder and QV_PG_BIN_DIR and passes both to find_pg_bin_dir_from, which
 * tests each candidate through has_pg_ctl using pg_program. run_tool builds a ProcessSpec from the
 * program, arguments and environment changes, waits through run_process, and maps a failed start,
 * a stop, a timeout and a failing exit, in that order, to its error texts.
 */
#include "pg/pg_programs.h"

#include "log/bridge_log.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "program/exit_text.h"
#include "text/path_text.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace vantrel {

namespace {

// A folder qualifies as soon as a status can be read for its pg_ctl path; the file's kind and
// permissions are not checked.
bool has_pg_ctl(const std::filesystem::path& folder) {
    return system_file_system().status(pg_program(folder, "pg_ctl")).has_value();
}

}  // namespace

std::filesystem::path pg_program(const std::filesystem::path& bin_dir, std::string_view name) {
    return bin_dir / path_from_utf8(name);
}

std::optional<std::filesystem::path> find_pg_bin_dir_from(const std::optional<std::filesystem::path>& exe_dir,
                                                          const std::optional<std::string>& env_dir) {
    // Without the executable's folder the search ends here, so QV_PG_BIN_DIR alone never selects a
    // folder.
    if (!exe_dir || exe_dir->empty()) return std::nullopt;
    for (auto candidate : {*exe_dir / "resources" / "pg" / "bin", *exe_dir / "pg" / "bin"})
        if (has_pg_ctl(candidate)) return candidate;
    // The variable is consulted only after both bundled locations fail, and an empty value counts
    // as unset.
    if (env_dir && !env_dir->empty() && has_pg_ctl(path_from_utf8(*env_dir))) {
        bridge_log("pg: using QV_PG_BIN_DIR — dev fallback, NOT how a shipped app should resolve");
        return path_from_utf8(*env_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_pg_bin_dir() {
    auto exe = current_executable_path();
    std::optional<std::filesystem::path> exe_dir;
    if (exe && exe->has_parent_path()) exe_dir = exe->parent_path();
    return find_pg_bin_dir_from(exe_dir, env_text("QV_PG_BIN_DIR"));
}

std::expected<std::string, std::string> run_tool(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const ToolEnvironment& environment, std::chrono::milliseconds limit,
                                                 const std::function<bool()>& stop_requested) {
    ProcessSpec spec;
    spec.argv.push_back(path_bytes(program));
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env_set = environment.set;
    spec.env_unset = environment.unset;
    const std::string shown = path_text(program);
    auto result = run_process(spec, limit, stop_requested);
    if (!result) return std::unexpected(shown + ": " + result.error());
    // A tool that finished all the same (the stop came too late for it) did its work.
    if (result->stopped && (result->exit_code != 0 || result->signal))
        return std::unexpected(shown + " was stopped before it finished");
    // Checked after the stop case, so a stopped tool is not reported as timed out; the limit is
    // shown in whole seconds, truncated, so 1500 ms reads "1s" and the default reads "300s".
    if (result->timed_out)
        return std::unexpected(shown + " did not finish within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                               "s — killed");
    if (result->exit_code != 0 || result->signal) {
        // With a signal, exit_text formats code and signal together; otherwise only the number
        // appears, as in "exited 1: " followed by standard error with surrounding white space
        // trimmed.
        std::string how = result->signal ? exit_text(ProcessExit{result->exit_code, result->signal})
                                         : std::to_string(result->exit_code);
        return std::unexpected(shown + " exited " + how + ": " + std::string(trim_white(utf8_lossy(result->err))));
    }
    // Reached only with exit code 0 and no signal, including a tool whose stop came after it had
    // already finished.
    return utf8_lossy(result->out);
}

}  // namespace vantrel
