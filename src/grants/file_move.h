// Moving one file: by a rename where the platform allows it, otherwise by a verified copy whose
// source is removed only once the copy reads back equal. It neither checks nor resolves paths;
// the destination's folder must exist. Blocks for the file work; any thread, callers order
// concurrent moves themselves.
#pragma once

#include <expected>
#include <filesystem>

#include "grants/atomic_write.h"
#include "platform/file_system.h"

namespace vantrel {

enum class MoveMethod { Renamed, Copied };

struct MoveFailure {
    enum class Step {
        Read,          // the source could not be read for the copy
        Write,         // the copy could not be written
        Verify,        // the copy did not read back equal; it was removed, the source left in place
        RemoveSource,  // the copy stands but the source could not be removed
    };
    Step step;
    IoFailure io;  // not for Verify
};

std::expected<MoveMethod, MoveFailure> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 FileSystem& files = system_file_system());

}  // namespace vantrel
