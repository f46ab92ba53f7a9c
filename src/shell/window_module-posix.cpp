#include "shell/window_module.h"

#include "log/bridge_log.h"
#include "platform/display.h"
#include "platform/program_module.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

const WindowModule* load_window_module() {
    auto entry = load_module_entry(WINDOW_MODULE_FILE, WINDOW_MODULE_ENTRY);
    if (!entry) {
        std::string said = "window: the window module cannot be loaded (" + entry.error() +
                           ") — no window or native dialog in this run; the bridge and the local services run as usual";
        bridge_log(said);
        write_stderr("[bridge] " + said + "\n");
        return nullptr;
    }
    return reinterpret_cast<WindowModuleEntry>(*entry)();
}

}  // namespace

const WindowModule* window_module() {
    if (!display_named()) return nullptr;
    // Loaded once, by the first caller with a display; the others wait for it here.
    static const WindowModule* const loaded = load_window_module();
    return loaded;
}

}  // namespace vantrel
