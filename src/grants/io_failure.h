// The failure of an operation on the user's files (a read, a write, a move in a granted folder):
// the system's error or a fixed text. The domain code returns it; only the bridge turns it into
// a reply (bridge/refusals.h). A plain value, safe on any thread.
#pragma once

#include <string>

namespace vantrel {

// An I/O failure: an operating-system error code, or a fixed text when there is none
// ("stream did not contain valid UTF-8", "failed to write whole buffer").
struct IoFailure {
    int os_code = 0;         // the system's code (> 0), a file-system code of our own (< 0), or 0
    std::string fixed_text;  // used when os_code is not the system's

    std::string description() const;  // "{message} (os error {code})" or the fixed text
};

// The failure for an error code of the file system (platform/file_system.h): the system's, or
// one of its own (the write that made no progress, a file that is not a regular file, a path
// that leads out of its folder) with its text.
IoFailure io_failure(int code);

}  // namespace vantrel
