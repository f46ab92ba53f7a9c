#include "platform/file_trust.h"

#include <windows.h>
#include <aclapi.h>

#include <optional>
#include <vector>

#include "platform/unique_handle-win32.h"
#include "platform/win32_support.h"

namespace vantrel {

// Windows tells who owns a file, as git for Windows does for its own ownership rule; who else may
// write it is in the file's access list, which is not read here. A folder that the user makes in
// the user's profile inherits a list that lets only the user, the administrators and the system
// in; a folder elsewhere (on another drive's root, say) may let every user write, and this check
// does not see that.
namespace {

// The user this process runs as, the administrators or the system.
bool owner_is_user_or_administrator(PSID owner) {
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return false;
    Handle token(token_handle);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<char> storage(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, storage.data(), size, &size)) return false;
    return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid) != 0;
}

}  // namespace

std::expected<FileTrust, int> file_trust(const FilePlace& place) {
    auto status = system_file_system().link_status(place);
    if (!status) return std::unexpected(status.error());
    FileTrust trust;
    trust.kind = status->kind;
    trust.identity = status->identity;

    std::filesystem::path path = place.path;
    if (place.folder && !place.path.is_absolute()) {
        auto base = handle_path(reinterpret_cast<HANDLE>(place.folder->handle()));
        if (!base) return std::unexpected(last_error());
        path = place.path.empty() ? *base : *base / place.path;
    }
    Handle h(CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::unexpected(last_error());
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A volume without owners (FAT, exFAT) gives none: every file there counts as the user's, as
    // everywhere in this program where files have no owner.
    if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return trust;
    if (owner && !owner_is_user_or_administrator(owner)) trust.writer = OtherWriter::Owner;
    LocalFree(descriptor);
    return trust;
}

}  // namespace vantrel
