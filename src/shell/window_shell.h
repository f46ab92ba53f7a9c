// The window shell: one GTK 3 window "main" holding a WebKitGTK view of the embedded page,
// GTK's main loop on the main thread, the page's command calls handed to the dispatcher and
// their replies delivered back on that thread, events to the page from any thread, and a pool
// of threads for commands that block. The page is served from the scheme vantrel:// out of the
// program's asset table under a content security policy that allows no network at all; every
// navigation away from it, every new window and every file drop is refused, and only the page
// served that way can reach the program's commands. WebKit's web-process sandbox is on.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace vantrel {

// The shell, with GTK initialised on the calling (main) thread; null when no display is named,
// the window module cannot be loaded (window_module.h) or GTK cannot open the display (the
// caller then goes on without a window).
std::unique_ptr<Shell> make_window_shell(AppContext context);

// The same inside the window module, which has a display named by then.
std::unique_ptr<Shell> make_gtk_window_shell(AppContext context);

// The origin the page is served from, and the policy it is served under.
inline constexpr std::string_view PAGE_ORIGIN = "vantrel://localhost";
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
    "connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace vantrel
