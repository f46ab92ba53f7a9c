// Reading a window command's arguments by key, as the shell does before any of the program's
// code runs: a missing key or a value of the wrong JSON type refuses the call with the shell's
// invalid-argument error, which names the argument and the command. Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace vantrel {

std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key);
std::expected<bool, std::string> bool_arg(const CommandCall& call, std::string_view key);
// Any JSON value, null included; only a missing key is refused.
std::expected<nlohmann::json, std::string> any_arg(const CommandCall& call, std::string_view key);

}  // namespace vantrel
