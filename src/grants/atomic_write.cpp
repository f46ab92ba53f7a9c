/*
 * Writes a granted file through publish_file in ReplaceOrWriteOwn mode, so that the work stays in
 * one place, and converts publish_file's OS error code into an IoFailure.
 */
#include "grants/atomic_write.h"

#include "platform/file_publish.h"

namespace vantrel {

namespace {

std::expected<void, IoFailure> with_io_failure(std::expected<void, int> done) {
    if (!done) return std::unexpected(io_failure(done.error()));
    return {};
}

}  // namespace

std::expected<void, IoFailure> write_file_atomic(const FilePlace& target, std::string_view content,
                                                 FileSystem& files, const PublishOptions& options) {
    // New files get the Usual access; options can still set their permissions.
    return with_io_failure(
        publish_file(target, content, Publish::ReplaceOrWriteOwn, NewFileAccess::Usual, files, options));
}

}  // namespace vantrel
