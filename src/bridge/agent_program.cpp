#include "bridge/agent_program.h"

#include <algorithm>
#include <array>

#include "platform/file_system.h"
#include "platform/path_list.h"
#include "platform/process.h"
#include "text/ascii.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {

namespace {

// cmd.exe re-reads these in the arguments of a .cmd/.bat file, in the order messages list them.
constexpr std::string_view SHIM_CHARS = "\"%^&|<>!\r\n";
constexpr std::string_view SHIM_CHARS_LISTED = R"(['"', '%', '^', '&', '|', '<', '>', '!', '\r', '\n'])";

constexpr std::array<std::string_view, 4> SUBCOMMANDS = {"nt", "new-tab", "sp", "split-pane"};
constexpr std::array<std::string_view, 14> VALUE_OPTIONS = {
    "-w",      "-p",       "-d",      "-s",        "-t",         "--pos",         "--size",
    "--title", "--window", "--target", "--profile", "--tabcolor", "--colorscheme", "--startingdirectory"};

// Executables before shims: an .exe anywhere on PATH beats a .cmd earlier on it.
constexpr std::array<std::array<std::string_view, 2>, 2> SEARCH_PASSES = {{{".exe", ".com"}, {".cmd", ".bat"}}};

#ifdef _WIN32
constexpr bool SLASH_IS_ROOT = false;
#else
constexpr bool SLASH_IS_ROOT = true;
#endif

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, text) != words.end();
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string_view final_component(std::string_view text) {
    const auto cut = text.find_last_of("\\/");
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// The lowercased extension with its dot (".cmd"), or empty when the final component has none.
std::string dotted_extension(std::string_view text) {
    const auto name = final_component(text);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension = ".";
    extension += ascii_lower(name.substr(dot + 1));
    return extension;
}

// A drive with its root, a UNC / verbatim / device path, or this platform's own rooted form.
bool is_absolute_program(std::string_view p) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && is_separator(p[2])) return true;
    if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) return true;
    return SLASH_IS_ROOT && !p.empty() && p[0] == '/';
}

bool is_windows_terminal(std::string_view program) {
    const auto name = ascii_lower(final_component(program));
    return name == "wt.exe" || name == "wt";
}

// Where Windows Terminal's own options end and the program it runs begins.
std::optional<std::size_t> program_position(const std::vector<std::string>& argv) {
    bool subcommand_seen = false;
    std::size_t i = 1;
    while (i < argv.size()) {
        const auto arg = ascii_lower(argv[i]);
        if (arg == "--") {
            if (i + 1 < argv.size()) return i + 1;
            return std::nullopt;
        }
        if (!subcommand_seen && one_of(arg, SUBCOMMANDS)) {
            subcommand_seen = true;
            i += 1;
        } else if (arg.empty() || arg[0] != '-') {
            return i;
        } else if (arg.find('=') != std::string::npos) {
            i += 1;
        } else if (one_of(arg, VALUE_OPTIONS)) {
            i += 2;
        } else {
            i += 1;
        }
    }
    return std::nullopt;
}

bool names_regular_file(const std::filesystem::path& candidate) {
    auto status = system_file_system().status(candidate);
    return status && status->kind == FileKind::Regular;
}

std::optional<std::filesystem::path> search_path(const std::string& program, const std::vector<std::string>& dirs,
                                                 const std::vector<std::string>& pathext) {
    const auto listed = [&](std::string_view ext) { return std::ranges::find(pathext, ext) != pathext.end(); };
    const auto ext = dotted_extension(program);
    const bool known = !ext.empty() && listed(ext);
    for (const auto& pass : SEARCH_PASSES) {
        for (const auto& dir : dirs) {
            if (known) {
                if (!one_of(ext, pass)) continue;
                auto candidate = path_from_utf8(dir) / path_from_utf8(program);
                if (names_regular_file(candidate)) return candidate;
            } else {
                for (const auto pass_ext : pass) {
                    if (!listed(pass_ext)) continue;
                    auto candidate = path_from_utf8(dir) / path_from_utf8(program + std::string(pass_ext));
                    if (names_regular_file(candidate)) return candidate;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> pathext_extensions(std::string_view pathext) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto semi = pathext.find(';', start);
        auto piece = pathext.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        const auto first = piece.find_first_not_of(" \t\n\r\f\v");
        if (first != std::string_view::npos) {
            piece = piece.substr(first, piece.find_last_not_of(" \t\n\r\f\v") - first + 1);
            auto lowered = ascii_lower(piece);
            if (lowered.size() >= 2 && lowered[0] == '.') out.push_back(std::move(lowered));
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> resolve_program(const std::vector<std::string>& argv,
                                                                     const std::optional<std::string>& path,
                                                                     const std::optional<std::string>& pathext) {
    if (argv.empty() || !is_windows_terminal(argv[0])) return argv;
    const auto position = program_position(argv);
    if (!position) return argv;
    const std::string& program = argv[*position];

    std::filesystem::path resolved;
    if (is_absolute_program(program)) {
        resolved = program;  // named in full by the launch document: used as given, not looked for
    } else {
        const std::string pathext_text = pathext ? *pathext : std::string(DEFAULT_PATHEXT);
        // Relative entries are not searched: they name folders beside the bridge's own, and the
        // program would then be started from the granted folder.
        const auto dirs = path ? program_search_folders(*path) : std::vector<std::string>{};
        auto found = search_path(program, dirs, pathext_extensions(pathext_text));
        if (!found)
            return std::unexpected("the agent program `" + program + "` was not found on this machine: searched " +
                                   std::to_string(dirs.size()) + " PATH directories with PATHEXT " + pathext_text);
        resolved = std::move(*found);
    }

    const auto resolved_text = path_text(resolved);
    const auto ext = dotted_extension(resolved_text);
    if (ext == ".cmd" || ext == ".bat") {
        for (std::size_t i = *position + 1; i < argv.size(); ++i) {
            if (argv[i].find_first_of(SHIM_CHARS) == std::string::npos) continue;
            return std::unexpected("`" + resolved_text + "` is a cmd.exe shim and the argument " +
                                   debug_quoted(argv[i]) + " carries characters cmd.exe would re-interpret (" +
                                   std::string(SHIM_CHARS_LISTED) +
                                   ") \u2014 refusing rather than launching a shredded prompt");
        }
    }

    auto out = argv;
    out[*position] = resolved_text;
    return out;
}

std::expected<int, std::string> spawn_argv(const OpenFolder& folder, const std::vector<std::string>& argv) {
    ProcessSpec command;
    command.argv = argv;
    command.working_folder = &folder;
    command.own_console = true;
    return spawn_detached(command);
}

}  // namespace vantrel
