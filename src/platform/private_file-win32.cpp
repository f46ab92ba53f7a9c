#include "platform/private_file.h"

#include <windows.h>

#include "platform/file_publish.h"
#include "platform/file_system.h"

namespace vantrel {

// Files made in the user's own folders (local app data) inherit an access list that grants the
// user, the system and administrators alone, which is Windows' form of mode 0600.

std::expected<void, int> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto& files = system_file_system();
    if (auto made = files.create_file(path, bytes, true); !made) {
        if (made.error() != ERROR_FILE_EXISTS && made.error() != ERROR_ALREADY_EXISTS) (void)files.remove_file(path);
        return made;
    }
    return {};
}

std::expected<void, int> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
    return publish_file(path, bytes, Publish::Replace, NewFileAccess::UserOnly);
}

std::expected<std::string, int> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto st = system_file_system().link_status(path);
    if (!st) return std::unexpected(st.error());
    if (st->kind != FileKind::Regular || st->size > max_bytes) return std::unexpected(ERROR_INVALID_PARAMETER);
    auto content = read_regular_file_up_to(path, max_bytes);
    if (!content) return std::unexpected(content.error() == TOO_LARGE ? ERROR_INVALID_PARAMETER : content.error());
    return content;
}

// The temporary folder (GetTempPath2W / GetTempPathW) is the user's own on Windows.
std::filesystem::path private_temp_folder(const std::filesystem::path& temp, std::string_view) { return temp; }

std::expected<OpenFolder, int> open_private_folder(const std::filesystem::path& folder) {
    auto& files = system_file_system();
    if (auto made = files.create_folders(folder); !made) return std::unexpected(made.error());
    auto st = files.link_status(folder);
    if (!st) return std::unexpected(st.error());
    if (st->kind == FileKind::Link) return std::unexpected(IS_A_LINK);
    return files.open_folder(folder);
}

}  // namespace vantrel
