#include "platform/file_manager.h"

#include "platform/process.h"
#include "platform/win32_support.h"

namespace vantrel {

// `explorer` with the path as its one argument, without a console window; not waited for.
std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target) {
    auto started = spawn_detached(ProcessSpec{{"explorer", from_wide(target.native())}});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace vantrel
