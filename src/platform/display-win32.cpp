#include "platform/display.h"

namespace vantrel {

// The Windows desktop is always there to show a dialog on; no display is named there, and
// nothing asks for one.
bool display_named() { return false; }

}  // namespace vantrel
