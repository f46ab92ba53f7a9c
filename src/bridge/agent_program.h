// Finding and starting an agent program. A Windows Terminal command line ("wt ... program ...") is
// rewritten so that the program Windows Terminal runs is named by its full path, and refused when a
// cmd.exe shim would re-interpret its arguments; every other vector starts unchanged. Called on the
// launch request's thread; nothing here locks, and resolve_program only queries the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

inline constexpr std::string_view DEFAULT_PATHEXT = ".COM;.EXE;.BAT;.CMD";

// The vector to start (same length), or the not-found / shim-refusal text. `path` is absent only
// when PATH is unset; `pathext` when PATHEXT is unset or not valid Unicode.
std::expected<std::vector<std::string>, std::string> resolve_program(const std::vector<std::string>& argv,
                                                                     const std::optional<std::string>& path,
                                                                     const std::optional<std::string>& pathext);

// The lowercase extensions of a PATHEXT value, in order, duplicates kept.
std::vector<std::string> pathext_extensions(std::string_view pathext);

// Starts the vector in the folder held open (ProcessSpec::working_folder), detached from the
// bridge (it outlives us and is never waited for), and returns its process id, or the start
// failure's text. `argv` is never empty.
std::expected<int, std::string> spawn_argv(const OpenFolder& folder, const std::vector<std::string>& argv);

}  // namespace vantrel
