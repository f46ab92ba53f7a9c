#include "grants/atomic_write.h"

#include <functional>
#include <mutex>

#include "platform/os_error.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& target) {
    auto name = target.filename();
    std::string text = (name.empty() || name == "..") ? std::string("qv") : path_text(name);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    return folder / ("." + text + ".qv-tmp");
}

// Writers to one target share its temporary file name, so they take turns: without this, one
// writer could rename the other's half-written temporary file over the target. Targets are
// spread over a fixed set of locks; two targets that share a lock merely wait for each other.
std::mutex& target_lock(const fs::path& target) {
    static std::mutex locks[64];
    return locks[std::hash<std::string>{}(target.native()) % 64];
}

}  // namespace

IoFailure io_failure(int code) {
    if (code == WRITE_MADE_NO_PROGRESS) return IoFailure{0, "failed to write whole buffer"};
    return IoFailure{code, {}};
}

std::string IoFailure::description() const { return os_code != 0 ? os_error_text(os_code) : fixed_text; }

std::expected<void, IoFailure> write_file_atomic(const fs::path& target, std::string_view content,
                                                 FileSystem& files) {
    const fs::path temporary = temporary_sibling(target);
    std::lock_guard turn(target_lock(target));

    if (auto written = files.write_file(temporary, content, /*sync=*/true); !written)
        return std::unexpected(io_failure(written.error()));
    auto renamed = files.rename(temporary, target);
    if (renamed) {
        files.sync_parent_folder(target);
        return {};
    }
    // The rename failed (for instance a folder holds the target's name): write in place.
    auto in_place = files.write_file(target, content, /*sync=*/false);
    (void)files.remove_file(temporary);
    if (in_place) return {};
    return std::unexpected(io_failure(renamed.error()));
}

}  // namespace vantrel
