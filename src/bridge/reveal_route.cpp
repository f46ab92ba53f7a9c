// POST /v1/fs/reveal: shows a granted file or folder in the file manager: a folder opened, a
// file selected in its folder, never opened itself (a file written through the bridge could be
// a program or a launcher). The path need not exist; its folder is shown then.
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "platform/file_manager.h"
#include "text/path_text.h"

namespace vantrel {

Reply reveal_route(StateRef state, const Headers& headers, RevealBody body) {
    auto granted = gate_and_grant(*state, headers, body.grant, body.path.value_or("."), Scope::Read);
    if (!granted) return std::move(granted.error());

    if (auto opened = show_in_file_manager(granted->path); !opened)
        return text_reply(500, "reveal failed: " + opened.error());
    return json_reply(200, {{"ok", true}, {"path", path_text(granted->path)}});
}

}  // namespace vantrel
