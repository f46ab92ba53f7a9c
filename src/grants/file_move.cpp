#include "grants/file_move.h"

namespace vantrel {

namespace {

// The copy that replaces a failed rename: written atomically, read back and compared before the
// source goes.
std::expected<MoveMethod, MoveFailure> copy_then_remove(const std::filesystem::path& from,
                                                        const std::filesystem::path& to, FileSystem& files) {
    using Step = MoveFailure::Step;
    auto bytes = read_whole_file(from, files);
    if (!bytes) return std::unexpected(MoveFailure{Step::Read, io_failure(bytes.error())});
    if (auto written = write_file_atomic(to, *bytes, files); !written)
        return std::unexpected(MoveFailure{Step::Write, written.error()});
    auto back = read_whole_file(to, files);
    if (!back || *back != *bytes) {
        (void)files.remove_file(to);
        return std::unexpected(MoveFailure{Step::Verify, {}});
    }
    if (auto removed = files.remove_file(from); !removed)
        return std::unexpected(MoveFailure{Step::RemoveSource, io_failure(removed.error())});
    return MoveMethod::Copied;
}

}  // namespace

std::expected<MoveMethod, MoveFailure> move_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                 FileSystem& files) {
    if (files.rename(from, to)) return MoveMethod::Renamed;
    return copy_then_remove(from, to, files);
}

}  // namespace vantrel
