/*
 * A display counts as named when either variable is set, even to an empty value.
 */
#include "platform/display.h"

#include "platform/env.h"

namespace vantrel {

bool display_named() { return env_present("DISPLAY") || env_present("WAYLAND_DISPLAY"); }

}  // namespace vantrel
