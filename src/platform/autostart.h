// Start at login for the current user. On the desktops of the XDG family this is an autostart
// entry, $XDG_CONFIG_HOME/autostart/{identifier}.desktop (~/.config/autostart by default), that
// starts this program's executable without arguments. Every call reads or changes the entry
// afresh (the user or another program may change it meanwhile); enabling replaces the entry whole
// and flushed (publish_file), so that a sign-in after a power cut never finds a cut-off entry.
// Safe on any thread; callers serialise their own changes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace vantrel {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Whether an enabled entry is in place (an entry marked Hidden=true counts as none).
    virtual std::expected<bool, std::string> is_enabled() = 0;
    virtual std::expected<void, std::string> enable() = 0;
    // Removes the entry; an entry that is not there is no error.
    virtual std::expected<void, std::string> disable() = 0;
};

// The service for the running program, named for the entry by `name`. `files`: where the entry
// is read and written (the registry value on Windows takes none of it).
std::unique_ptr<Autostart> make_autostart(std::string identifier, std::string name,
                                          FileSystem& files = system_file_system());

// The entry's Exec value for a program path: quoted and escaped by the Desktop Entry rules.
// Error when the path cannot be written there (a line break or a control character in it).
std::expected<std::string, std::string> desktop_exec_value(std::string_view program);

}  // namespace vantrel
