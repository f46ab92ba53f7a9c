#include "platform/file_manager.h"

#include "platform/process.h"

namespace vantrel {

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target) {
    // xdg-open hands the path to whatever the desktop uses for folders (or for that file type).
    auto started = spawn_detached(ProcessSpec{{"xdg-open", target.string()}});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace vantrel
