#include "platform/file_manager.h"

#include <optional>
#include <system_error>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/program_module.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// A value in a D-Bus address: bytes other than these are written as %XX.
std::string escape_bus_address_value(std::string_view value) {
    constexpr std::string_view KEPT = "-_/\\.*";
    constexpr char HEX[] = "0123456789abcdef";
    std::string escaped;
    for (unsigned char c : value) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           KEPT.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += HEX[c >> 4];
            escaped += HEX[c & 0xf];
        }
    }
    return escaped;
}

// The session bus as the session names it, else the per-user bus socket. GLib's own look-up
// would, failing both, start a bus of its own for the display (dbus-launch), which would then
// outlive us; a session without a bus simply has no file manager on it.
std::optional<std::string> session_bus_address() {
    if (auto named = env_os_text("DBUS_SESSION_BUS_ADDRESS"); named && !named->empty()) return named;
    const auto runtime = env_os_text("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return std::nullopt;
    const fs::path socket = fs::path(*runtime) / "bus";
    std::error_code ec;
    if (fs::status(socket, ec).type() != fs::file_type::socket) return std::nullopt;
    return "unix:path=" + escape_bus_address_value(socket.native());
}

// The bus module's entry, loaded by the first caller; null when it cannot be loaded, which that
// caller says on standard error (the reveal then opens the folder, as without a file manager).
ShowItemOverBus bus_module() {
    static const ShowItemOverBus loaded = [] () -> ShowItemOverBus {
        auto entry = load_module_entry(BUS_MODULE_FILE, BUS_MODULE_ENTRY);
        if (entry) return reinterpret_cast<ShowItemOverBus>(*entry);
        write_stderr("[bridge] reveal: the session bus module cannot be loaded (" + entry.error() +
                     ") — a file's folder is opened instead of showing the file selected\n");
        return nullptr;
    }();
    return loaded;
}

// Asks the session's file manager to show the file selected in its folder; false when there is
// no bus, no file manager on it, or no answer in time.
bool show_item_over_bus(const fs::path& file) {
    const auto address = session_bus_address();
    if (!address) return false;
    ShowItemOverBus show = bus_module();
    return show && show(address->c_str(), file.c_str());
}

// xdg-open hands a folder to the desktop's program for folders. The trailing slash makes the
// path name a folder only: should the folder be swapped for a file before xdg-open looks, the
// name no longer resolves, and the file is not opened with the application of its type.
std::expected<void, std::string> open_folder(const fs::path& folder) {
    std::string argument = folder.native();
    if (argument.empty() || argument.back() != '/') argument += '/';
    auto started = spawn_detached(ProcessSpec{{"xdg-open", std::move(argument)}});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace

std::expected<void, std::string> show_in_file_manager(const fs::path& target) {
    std::error_code ec;
    // Not followed: a link is shown as the item it is, in its folder.
    const auto type = fs::symlink_status(target, ec).type();
    if (type == fs::file_type::directory) return open_folder(target);
    if (type != fs::file_type::not_found && type != fs::file_type::none && show_item_over_bus(target)) return {};
    // A missing item, or no file manager to show it selected: its folder.
    return open_folder(target.parent_path());
}

}  // namespace vantrel
