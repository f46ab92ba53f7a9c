// Whether the session names a display at all (DISPLAY or WAYLAND_DISPLAY). Without one the
// window system is never touched: its module is not even loaded. Any thread.
#pragma once

namespace vantrel {

bool display_named();

}  // namespace vantrel
