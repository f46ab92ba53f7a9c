// The window's command dispatcher and the bodies of its simple commands. The shell hands every
// command call of the page to invoke_handler on the UI thread; the fifteen commands are picked
// by their exact name, their arguments read by key (a bad one refuses the call before anything
// runs), and each replies once through the call. Commands that may block (the four health and
// status commands, and list_dir and read_file, which touch arbitrary paths) run as tasks on the
// shell's runtime so the window never waits for them.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "main/local_tier.h"
#include "platform/autostart.h"
#include "program/set_once_cell.h"
#include "shell/shell.h"

namespace vantrel {

// read_file and list_dir refuse more than this: the reply travels whole into the page.
inline constexpr std::size_t READ_FILE_LIMIT = 32 * 1024 * 1024;
inline constexpr std::size_t LIST_DIR_LIMIT = 100'000;

// What the commands reach beyond the call itself; shared by every call, read-only.
struct WindowServices {
    LocalTier local;
    std::shared_ptr<Autostart> autostart;
    // The program that hands an address to the default browser.
    std::string browser_opener = "xdg-open";
    // What bridge_health says about the bridge's port (port_claim_problem): set once by the
    // setup step, read by bridge_health; nothing to say while it is empty.
    std::shared_ptr<SetOnceCell<const std::string>> port_problem = std::make_shared<SetOnceCell<const std::string>>();
};

// False when the name is none of the fifteen commands (the call is then left unanswered for the
// shell to refuse); true once the command has replied or will reply from its task.
bool invoke_handler(CommandCall& call, const WindowServices& services);

// Starts the browser opener with the address and lets the thread qv-open-web wait for it. The
// address, or the "could NOT open" text (logged as well) when the opener cannot start.
std::expected<std::string, std::string> open_in_browser(const std::string& address, const std::string& opener);

// The folder's entry names (lossy UTF-8) or the error text; the file's UTF-8 text or the error.
CommandReply list_dir(const std::string& path);
CommandReply read_file(const std::string& path);

}  // namespace vantrel
