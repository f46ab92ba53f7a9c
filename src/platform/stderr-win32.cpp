/*
 * Hands the text to the standard error handle through write_standard_handle.
 */
#include "platform/stderr.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace vantrel {

void write_stderr(std::string_view text) { write_standard_handle(STD_ERROR_HANDLE, text); }

}  // namespace vantrel
