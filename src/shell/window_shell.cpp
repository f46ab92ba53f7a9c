/*
 * Builds the window shell through the window module's table, so the window system's code is
 * reached only through that table.
 */
#include "shell/window_shell.h"

#include "shell/window_module.h"

namespace vantrel {

std::unique_ptr<Shell> make_window_shell(AppContext context) {
    const WindowModule* module = window_module();
    // A null table, meaning no display or a module that failed to load, gives no shell; the caller
    // goes on without a window.
    return module ? module->make_window_shell(std::move(context)) : nullptr;
}

}  // namespace vantrel
