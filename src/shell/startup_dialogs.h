// The two dialogs of a refused start. Each blocks until the user dismisses it.
#pragma once

#include <string_view>

namespace vantrel {

void show_already_running_dialog();
void show_cannot_start_dialog(std::string_view detail);

}  // namespace vantrel
