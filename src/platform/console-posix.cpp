#include "platform/console.h"

#include <array>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/path_list.h"
#include "platform/process.h"

namespace vantrel {

namespace {

struct Terminal {
    std::string_view name;
    std::vector<std::string_view> run;  // what precedes the program and its arguments
};

// The desktop's chosen terminal first, then common ones that take a program and its arguments.
const std::array<Terminal, 9> TERMINALS = {{
    {"x-terminal-emulator", {"-e"}},
    {"gnome-terminal", {"--"}},
    {"konsole", {"-e"}},
    {"xfce4-terminal", {"-x"}},
    {"mate-terminal", {"-x"}},
    {"alacritty", {"-e"}},
    {"kitty", {}},
    {"foot", {}},
    {"xterm", {"-e"}},
}};

// The command runs as the shell's positional argument, never as part of a script we write, and
// under `command eval` so that a syntax error in it does not close the window; the user's shell
// then keeps the window open in the folder the command left.
constexpr std::string_view KEEP_OPEN_SCRIPT = R"(command eval "$1"; exec "${SHELL:-sh}")";

// Never a terminal from a relative entry: it would be looked for beside whatever folder we work
// in, and started from the granted one.
std::optional<std::string> find_on_path(std::string_view name) {
    const auto path = env_os_text("PATH");
    if (!path) return std::nullopt;
    for (const auto& dir : program_search_folders(*path)) {
        const auto candidate = (std::filesystem::path(dir) / name).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::expected<int, std::string> open_console(const OpenFolder& folder, const std::string& command) {
    for (const auto& terminal : TERMINALS) {
        const auto program = find_on_path(terminal.name);
        if (!program) continue;
        ProcessSpec spec;
        spec.argv.push_back(*program);
        for (const auto arg : terminal.run) spec.argv.emplace_back(arg);
        spec.argv.insert(spec.argv.end(), {"sh", "-c", std::string(KEEP_OPEN_SCRIPT), "sh", command});
        spec.working_folder = &folder;
        return spawn_detached(spec);
    }
    std::string names;
    for (const auto& terminal : TERMINALS) names += (names.empty() ? "" : ", ") + std::string(terminal.name);
    return std::unexpected("no terminal program found on PATH (looked for " + names + ")");
}

}  // namespace vantrel
