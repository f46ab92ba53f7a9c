#include "grants/file_move.h"

#include "grants/atomic_write.h"
#include "platform/os_error.h"

namespace vantrel {

namespace {

using Step = MoveFailure::Step;

// The copy that replaces a rename between file systems: written atomically without replacing
// anything, read back and compared before the source goes. From the copy's publication to the
// source's removal it is one write in flight: the exit step lets it end rather than leave the
// file twice; cut short before, the copy goes and the source stays.
std::expected<MoveMethod, MoveFailure> copy_then_remove(const FilePlace& from, const FilePlace& to, FileSystem& files,
                                                        WritesInFlight* in_flight) {
    auto source = files.status(from);
    if (!source) return std::unexpected(MoveFailure{Step::Read, io_failure(source.error())});
    auto bytes = read_whole_file(from, files);
    if (!bytes) return std::unexpected(MoveFailure{Step::Read, io_failure(bytes.error())});
    const PublishOptions options{in_flight, source->permissions & std::filesystem::perms::all};
    auto copy = StagedFile::stage(to, *bytes, NewFileAccess::Usual, files, options);
    if (!copy) return std::unexpected(MoveFailure{Step::Write, io_failure(copy.error())});
    if (auto written = copy->publish(Publish::KeepExisting); !written) {
        if (is_exists_error(written.error())) return std::unexpected(MoveFailure{Step::DestinationExists, {}});
        return std::unexpected(MoveFailure{Step::Write, io_failure(written.error())});
    }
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

std::expected<MoveMethod, MoveFailure> move_file(const FilePlace& from, const FilePlace& to, FileSystem& files,
                                                 WritesInFlight* in_flight) {
    auto renamed = files.rename_no_replace(from, to);
    if (renamed) return MoveMethod::Renamed;
    if (is_exists_error(renamed.error())) return std::unexpected(MoveFailure{Step::DestinationExists, {}});
    if (is_cross_device_error(renamed.error())) return copy_then_remove(from, to, files, in_flight);
    return std::unexpected(MoveFailure{Step::Rename, io_failure(renamed.error())});
}

}  // namespace vantrel
