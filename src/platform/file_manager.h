// Shows a file or folder in the desktop's file manager. Showing never runs anything: a folder is
// opened as a folder, and a file is shown selected in its folder (or, where no file manager
// offers that, its folder is opened); a file itself is never handed to a program that would
// open it with the application of its type. Returns once the file manager was asked (a program
// started for it runs on by itself, not waited for). Safe from any thread; may block for a few
// seconds while a file manager answers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

// The start failure's description when no file manager could be asked.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& target);

// With POSIX the session bus's part (GIO) is a module of its own, loaded at the first reveal of
// a file that has a bus to ask (platform/program_module.h): `bool vantrel_show_item_over_bus(
// const char* bus_address, const char* file)`, true once the bus's file manager has shown it.
inline constexpr std::string_view BUS_MODULE_FILE = "vantrel-bus.so";
inline constexpr const char* BUS_MODULE_ENTRY = "vantrel_show_item_over_bus";
using ShowItemOverBus = bool (*)(const char* bus_address, const char* file);

}  // namespace vantrel
