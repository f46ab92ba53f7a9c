// POST /v1/fs/pick: lets the user choose a folder with the native chooser (shell/folder_picker.h).
// Any authenticated caller may ask; no grant is involved. The request stays open while the
// chooser is open.
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "shell/folder_picker.h"

namespace vantrel {

inline constexpr std::string_view PICK_TITLE = "Choose a folder for this project's documents";

Reply pick_route(StateRef state, const Headers& headers) {
    auto caller = gate(*state, headers);
    if (!caller) return std::move(caller.error());

    std::optional<std::string> chosen;
    try {
        chosen = pick_folder_dialog(PICK_TITLE);
    } catch (...) {
        // A chooser that failed is a chooser that chose nothing.
        chosen.reset();
    }
    return json_reply(200, {{"path", chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr)}});
}

}  // namespace vantrel
