// Moving one file: by a rename where the platform allows it, otherwise (between file systems) by
// a verified copy whose source is removed only once the copy reads back equal. Neither ever
// replaces a file at the destination, also one that appeared after the caller looked: that is
// DestinationExists. It neither checks nor resolves paths; granted places (grants/grants.h)
// keep every step beneath their roots. The destination's folder must exist. Blocks for the file
// work; any thread, callers order concurrent moves themselves.
#pragma once

#include <expected>
#include <filesystem>

#include "grants/io_failure.h"
#include "platform/file_publish.h"
#include "platform/file_system.h"

namespace vantrel {

enum class MoveMethod { Renamed, Copied };

struct MoveFailure {
    enum class Step {
        DestinationExists,  // something stands at the destination; nothing was moved
        Rename,             // the rename failed for another reason than the two file systems
        Read,               // the source could not be read for the copy
        Write,              // the copy could not be written
        Verify,             // the copy did not read back equal; it was removed, the source left in place
        RemoveSource,       // the copy stands but the source could not be removed
    };
    Step step;
    IoFailure io;  // for Rename, Read, Write and RemoveSource
};

// A copy gets the source's permissions, as a renamed file keeps them; from its start to the
// source's removal it is one of the writes in flight of `in_flight` when given, which the exit
// step lets end once the copy stands at the destination, and otherwise cuts short (the copy goes,
// the source stays).
std::expected<MoveMethod, MoveFailure> move_file(const FilePlace& from, const FilePlace& to,
                                                 FileSystem& files = system_file_system(),
                                                 WritesInFlight* in_flight = nullptr);

}  // namespace vantrel
