/*
 * Turns file-system codes into IoFailure: negative codes take their fixed text at once, while
 * positive ones are described by the system's message.
 */
#include "grants/io_failure.h"

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace vantrel {

IoFailure io_failure(int code) {
    if (code < 0) return IoFailure{code, file_error_text(code)};
    return IoFailure{code, {}};
}

std::string IoFailure::description() const { return os_code > 0 ? os_error_text(os_code) : fixed_text; }

}  // namespace vantrel
