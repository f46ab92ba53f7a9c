#include "platform/file_trust.h"

#include <windows.h>
#include <aclapi.h>

#include <cerrno>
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

namespace {

std::unexpected<PathDistrust> distrust(std::filesystem::path where, PathFault fault,
                                       OtherWriter writer = OtherWriter::None, int error = 0) {
    return std::unexpected(PathDistrust{std::move(where), fault, writer, error});
}

// The owner of the folder at `path`, which holds what is read.
std::expected<OpenFolder, PathDistrust> owned_folder(const std::filesystem::path& path) {
    auto trust = file_trust(path);
    if (!trust) return distrust(path, PathFault::Unchecked, OtherWriter::None, trust.error());
    if (trust->writer == OtherWriter::Owner) return distrust(path, PathFault::Writer, trust->writer);
    auto opened = system_file_system().open_folder(path);
    if (!opened) return distrust(path, PathFault::Unchecked, OtherWriter::None, opened.error());
    return std::move(*opened);
}

}  // namespace

// Owners only, as file_trust tells them: every folder from the drive's root down is not judged
// (a drive's root belongs to the system, and folders made there let every signed-in user change
// them, so the rule of the POSIX side would refuse most repositories outside the profile).
std::expected<TrustedPath, PathDistrust> trust_path(const std::filesystem::path& path, TrustWanted wanted) {
    auto& files = system_file_system();
    auto real = files.canonical(path);
    if (!real) {
        if (real.error() != ERROR_FILE_NOT_FOUND && real.error() != ERROR_PATH_NOT_FOUND)
            return distrust(path, PathFault::Unchecked, OtherWriter::None, real.error());
        if (!wanted.may_be_missing) return distrust(path, PathFault::Unchecked, OtherWriter::None, real.error());
        // A missing file may appear in the nearest folder that exists.
        std::filesystem::path folder = path.parent_path();
        while (!files.status(folder) && folder.has_relative_path()) folder = folder.parent_path();
        auto real_folder = files.canonical(folder);
        if (!real_folder) return distrust(folder, PathFault::Unchecked, OtherWriter::None, real_folder.error());
        auto held = owned_folder(*real_folder);
        if (!held) return std::unexpected(held.error());
        return TrustedPath{std::move(*held), path.filename(), false, {}, *real_folder};
    }
    auto trust = file_trust(*real);
    if (!trust) return distrust(*real, PathFault::Unchecked, OtherWriter::None, trust.error());
    if (trust->kind != wanted.kind)
        return distrust(*real, wanted.kind == FileKind::Folder ? PathFault::NotAFolder : PathFault::NotARegularFile);
    if (trust->writer == OtherWriter::Owner) return distrust(*real, PathFault::Writer, trust->writer);
    if (wanted.kind == FileKind::Folder) {
        auto opened = files.open_folder(*real);
        if (!opened) return distrust(*real, PathFault::Unchecked, OtherWriter::None, opened.error());
        return TrustedPath{std::move(*opened), std::filesystem::path(), true, trust->identity, *real};
    }
    auto held = owned_folder(real->parent_path());
    if (!held) return std::unexpected(held.error());
    return TrustedPath{std::move(*held), real->filename(), true, trust->identity, *real};
}

}  // namespace vantrel
