#include "platform/gtk_thread.h"

namespace vantrel {

// There is no GTK on Windows: the native dialogs and the folder picker run on threads of their
// own, so every question here has the answer "no GTK".

bool display_named() { return false; }
bool init_gtk_on_this_thread() { return false; }
void set_display_lost_action(std::function<void()>) {}
bool gtk_display_lost() { return false; }
bool on_gtk_thread() { return false; }
bool run_on_gtk_thread(std::function<void()>) { return false; }
bool post_to_gtk_thread(std::function<void()>) { return false; }

}  // namespace vantrel
