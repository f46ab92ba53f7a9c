// Start at login as the window offers it: the commands set_autostart and autostart_state, the
// opt-out marker ~/.vantrel/autostart-off (written when the user turns start at login off in the
// window; `./dev run` leaves one of its own for development builds), and the reconciliation at
// every windowed start that registers the program unless a marker is there. All run on the UI
// thread, one at a time; the registration itself is the platform's Autostart service.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/autostart.h"
#include "shell/shell.h"

namespace vantrel {

inline constexpr std::string_view AUTOSTART_MARKER_TEXT =
    "start at login turned off in the Vantrel window; turn it on there\n";

// USERPROFILE (even when empty), else HOME, joined with .vantrel/autostart-off; none without both.
std::optional<std::filesystem::path> autostart_marker_path();

// Switches the registration, records the choice in the marker and answers what the service
// reports afterwards. Turning it off when the marker cannot be written answers an error, since
// the next start would register again.
CommandReply set_autostart(Autostart& service, bool enabled);

// {"enabled", "supported"} or {"enabled": false, "supported": false, "why"}.
nlohmann::json autostart_state(Autostart& service);

void reconcile_autostart(Autostart& service);

}  // namespace vantrel
