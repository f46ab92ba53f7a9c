/*
 * Implements the start-at-login commands on top of an Autostart service and an opt-out marker file
 * under the home folder. set_autostart switches the service first and then removes the marker (on)
 * or writes it (off), logging each outcome. reconcile_autostart registers only when the service
 * reports off and nothing exists at the marker's name. Both share autostart_marker_path, so
 * without a home folder no choice is recorded and reconciliation never registers.
 */
#include "main/autostart_commands.h"

#include "log/bridge_log.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

const char* word(bool value) { return value ? "true" : "false"; }

std::string could_not_record(const std::filesystem::path& marker, const std::string& error) {
    return "autostart: could not record the choice at " + path_bytes(marker) + " — " + error;
}

// The error text when the marker could not be written; nothing when it was.
std::optional<std::string> write_marker(const std::filesystem::path& marker) {
    FileSystem& files = system_file_system();
    // Folders come first, so a file sitting where .vantrel belongs fails here, for example with
    // "Not a directory (os error 20)".
    if (auto made = files.create_folders(marker.parent_path()); !made) return file_error_text(made.error());
    if (auto written = files.write_file(marker, AUTOSTART_MARKER_TEXT, false); !written)
        return file_error_text(written.error());
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> autostart_marker_path() {
    auto home = env_os_text("USERPROFILE");
    // USERPROFILE wins whenever it is set: an empty value yields the relative path
    // .vantrel/autostart-off.
    if (!home) home = env_os_text("HOME");
    if (!home) return std::nullopt;
    return path_from_utf8(*home) / ".vantrel" / "autostart-off";
}

CommandReply set_autostart(Autostart& service, bool enabled) {
    auto switched = enabled ? service.enable() : service.disable();
    // A failed switch returns before the marker is touched, so the file never records a choice the
    // service did not take.
    if (!switched) return std::unexpected(switched.error());

    std::optional<std::string> unrecorded;
    if (auto marker = autostart_marker_path()) {
        if (enabled) {
            // Turning on removes the marker. A marker that is already absent is the usual case and
            // is not logged; any other failure, such as a folder at that name, is only logged and
            // the command still succeeds.
            if (auto removed = system_file_system().remove_file(*marker); !removed && !is_not_found_error(removed.error()))
                bridge_log(could_not_record(*marker, file_error_text(removed.error())));
        } else if (auto failure = write_marker(*marker)) {
            bridge_log(could_not_record(*marker, *failure));
            // Unlike a failed removal, an unwritten opt-out becomes the command's error, because
            // the next reconcile would find no marker and register again.
            unrecorded = "start at login is off now, but the choice could not be recorded at " + marker->string() +
                         " — " + *failure + "; Vantrel will turn it on again at its next start";
        }
    }
    bridge_log(std::string("autostart: set to ") + word(enabled) + " by the user");
    if (unrecorded) return std::unexpected(*unrecorded);

    auto now = service.is_enabled();
    // Answers the state the service reads back; when that query fails, the requested value is
    // answered instead.
    return nlohmann::json(now ? *now : enabled);
}

nlohmann::json autostart_state(Autostart& service) {
    auto enabled = service.is_enabled();
    if (enabled) return nlohmann::json{{"enabled", *enabled}, {"supported", true}};
    return nlohmann::json{{"enabled", false}, {"supported", false}, {"why", enabled.error()}};
}

void reconcile_autostart(Autostart& service) {
    // A failed query counts as not enabled, so a start whose status cannot be read still attempts
    // to register.
    bool enabled = service.is_enabled().value_or(false);
    auto marker = autostart_marker_path();
    // Anything at the marker's name (a link, even a dangling one) records the choice; a name
    // that cannot be looked up counts as none.
    bool kept_off = !marker || system_file_system().link_status(*marker).has_value();
    // Example: service off and a marker present logs "kept off by the file …" and returns. Service
    // off and no file at the name goes on to enable().
    if (enabled || kept_off) {
        // The marker may be the window's or one that `./dev run` left: the line names the file,
        // not who made it.
        std::string why;
        if (!enabled && marker) why = ", kept off by the file " + path_bytes(*marker);
        if (!enabled && !marker) why = ", kept off: neither USERPROFILE nor HOME is set, so no choice can be kept";
        bridge_log(std::string("autostart: leaving it as it is (enabled=") + word(enabled) + why + ")");
        return;
    }
    if (auto registered = service.enable(); registered)
        bridge_log("autostart: registered to start at login — an agent session that begins while the app is closed "
                   "finds no Vantrel tools at all");
    else
        bridge_log("autostart: could not register at login — " + registered.error());
}

}  // namespace vantrel
