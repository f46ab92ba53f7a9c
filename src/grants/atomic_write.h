// The writer of files in granted folders: the content published whole over the target
// (platform/file_publish.h: a temporary sibling ".{name}.qv-tmp", flushed, given the replaced
// file's permissions and renamed) and, when the rename fails, an in-place write (the old bytes
// kept until the new ones are whole), into a file of the user's own only: another user's file is
// never written, the rename's failure is the result. The mirrored write (grants/mirrored_write.h)
// and a move's copy (grants/file_move.h) publish in steps of their own. It neither checks nor
// resolves paths; a granted place (grants/grants.h) keeps every step beneath the grant's root.
// Failures are IoFailure values (grants/io_failure.h); the bridge turns them into replies.
// Writers of one target in this process take turns; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "grants/io_failure.h"
#include "platform/file_publish.h"
#include "platform/file_system.h"

namespace vantrel {

// A file that is replaced keeps its permissions; a new one is made as the user's creation mask
// allows. `options` name the writes in flight that the exit step finishes (the bridge's) and,
// when given, the permissions of the new file.
std::expected<void, IoFailure> write_file_atomic(const FilePlace& target, std::string_view content,
                                                 FileSystem& files = system_file_system(),
                                                 const PublishOptions& options = {});

}  // namespace vantrel
