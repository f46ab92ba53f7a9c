/*
 * Sends the text to descriptor 2 with write_all_to and ignores its result.
 */
#include "platform/stderr.h"

#include <unistd.h>

#include "platform/descriptor_write-posix.h"

namespace vantrel {

void write_stderr(std::string_view text) { (void)write_all_to(STDERR_FILENO, text); }  // best effort

}  // namespace vantrel
