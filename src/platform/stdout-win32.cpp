#include "platform/stdout.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace vantrel {

void write_stdout(std::string_view text) { write_standard_handle(STD_OUTPUT_HANDLE, text); }

}  // namespace vantrel
