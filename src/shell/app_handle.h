// app_handle_cell: the process-wide set-once cell with the shell's application handle. Set by
// the setup step in windowed mode only; readers never wait and must cope with its absence.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace vantrel {

// Sets the cell once; a later call keeps the first value. Returns whether this call set it.
bool publish_app_handle(std::shared_ptr<AppHandle> handle);

// The handle, or null before the setup step (always null in bridge-only mode).
std::shared_ptr<AppHandle> published_app_handle();

}  // namespace vantrel
