// The file system as the program uses it: status, canonical paths, folder creation and listing,
// whole-file reads and writes, renames and removal. One interface with the operating system's
// implementation behind system_file_system(), in the manner of ninja's DiskInterface and
// leveldb's Env: the rest of the program never calls the system's file functions itself, tests
// can put a failing file system in its place (a full disk, a rename across devices), and the
// Windows implementation can sit beside the POSIX one.
//
// Every operation names its file by a FilePlace: a path resolved against an open folder when the
// place has one (through the folder's descriptor, so renaming or replacing the folder's path
// afterwards does not change what the name reaches), else against the working folder (absolute
// paths as they stand). A place may also be confined to its folder (FilePlace::within): its path
// then never resolves to anything outside that folder, whatever links or renamed folders another
// process puts in the way meanwhile: no link on its way is followed at all, for the paths
// confined are resolved already (grants/grants.h) and a link there was put there since. Errors
// are the system's codes (errno on POSIX), or one of the negative codes below; file_error_text
// gives their text.
//
// Threads: the system implementation keeps no state and may be called from any thread; callers
// order concurrent use of one file themselves. An OpenFolder may be shared across threads while
// it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A write that the system accepted with zero bytes; it carries no system error code.
inline constexpr int WRITE_MADE_NO_PROGRESS = -1;

// A path that names something other than a regular file or a folder (a pipe, a socket, a
// device). Such a file is refused before any read: reading a pipe could block for ever.
inline constexpr int NOT_A_REGULAR_FILE = -2;

// A file or a folder that holds more than the caller's limit (read_regular_file_up_to,
// list_folder_up_to); found without reading the rest.
inline constexpr int TOO_LARGE = -3;

// A confined place whose path would lead out of its folder: through a link (whether it points
// outside or not: none is followed beneath the folder), or by a ".." above it.
inline constexpr int LEAVES_FOLDER = -4;

// Something other than a folder (a link, a file) stands at a name that open_folder_itself was
// to open as a folder.
inline constexpr int NOT_A_FOLDER = -5;

// A file that another user owns, where the caller writes only to the user's own files: an
// in-place write (write_own_file), or a log in a shared folder, which someone else may have made
// first to receive its lines.
inline constexpr int OWNED_BY_ANOTHER_USER = -6;

// A read that was not to wait for the storage device and would have had to (read_cached_at):
// its bytes are not all in memory yet.
inline constexpr int WOULD_WAIT = -7;

// A write refused or cut short because the program is ending (platform/file_publish.h).
inline constexpr int CLOSING = -8;

// A link of another user, met on the way to a path beneath a granted folder (canonical_beneath):
// it is not followed.
inline constexpr int LINK_OF_ANOTHER_USER = -9;
// An exchange of two files (FileSystem::exchange) on a file system that has no such step.
inline constexpr int CANNOT_EXCHANGE = -10;

// A link where the caller follows none (open_private_folder): the system's own code for it
// reads "Not a directory" or "Too many levels of symbolic links", which names no link.
inline constexpr int IS_A_LINK = -11;

// The text of an error of the file system: the system's message with " (os error {code})", or
// a fixed text for the codes above.
std::string file_error_text(int code);

// A folder held open. Move-only; closes its handle when it ends.
class OpenFolder {
public:
    // Adopts a system handle (a descriptor on POSIX) of an open folder; for implementations.
    explicit OpenFolder(std::intptr_t handle) : handle_(handle) {}
    OpenFolder(OpenFolder&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();

    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = -1;
};

struct FileStatus;

// A regular file open for reading at any offset. Move-only; one thread at a time.
class ReadableFile {
public:
    // Adopts a system handle (a descriptor on POSIX) of an open file; for implementations.
    explicit ReadableFile(std::intptr_t handle) : handle_(handle) {}
    ReadableFile(ReadableFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    std::expected<std::uint64_t, int> size() const;

    // The status of the open file itself, whatever its name leads to meanwhile.
    std::expected<FileStatus, int> status() const;

    // Fills `buffer` from `offset` on; fewer bytes only where the file ends.
    std::expected<std::size_t, int> read_at(std::uint64_t offset, std::span<char> buffer) const;

    // read_at when the system holds those bytes in memory already, so that an event loop may
    // read them without waiting on a disk; WOULD_WAIT otherwise (always where the system cannot
    // tell), and then the buffer may hold some of the bytes.
    std::expected<std::size_t, int> read_cached_at(std::uint64_t offset, std::span<char> buffer) const;

private:
    std::intptr_t handle_ = -1;
};

// Where an operation applies. Converts from a path (then resolved against the working folder).
struct FilePlace {
    FilePlace(std::filesystem::path where) : path(std::move(where)) {}
    FilePlace(const char* where) : path(where) {}
    FilePlace(const OpenFolder& in, std::filesystem::path where) : folder(&in), path(std::move(where)) {}

    // A relative path confined to the folder: resolved beneath it, LEAVES_FOLDER where it would
    // leave it. An empty path names the folder itself.
    static FilePlace within(const OpenFolder& root, std::filesystem::path relative) {
        FilePlace place(root, std::move(relative));
        place.confined = true;
        return place;
    }

    // The folder that holds this place, in the same folder and confinement.
    FilePlace parent() const {
        FilePlace up = *this;
        up.path = path.parent_path();
        return up;
    }

    // A sibling of this place (the same parent) with another name.
    FilePlace sibling(const std::filesystem::path& name) const {
        FilePlace other = *this;
        other.path = path.parent_path() / name;
        return other;
    }

    const OpenFolder* folder = nullptr;  // null: the working folder
    std::filesystem::path path;
    bool confined = false;
};

// Who may use a file that create_file makes.
enum class NewFileAccess {
    UserOnly,  // readable and writable by the user alone
    Usual,     // as the user's file-creation mask allows, like any file the user makes
};

enum class FileKind { Regular, Folder, Link, Other };

// What tells a file from every other on the computer while it exists, whatever its name: the
// device (volume) that holds it and its number there (POSIX st_dev and st_ino; on Windows the
// volume's serial number and the file index).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileStatus {
    FileKind kind = FileKind::Other;
    FileIdentity identity;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified{};
    // When the file's content or attributes last changed (POSIX ctime, Windows' change time):
    // unlike `modified`, no one can set it back.
    std::filesystem::file_time_type changed{};
    std::filesystem::perms permissions = std::filesystem::perms::none;
    bool owned_by_user = true;  // the process's user owns it (always, where files have no owner id)
};

// Why canonical_beneath did not resolve a path: the system's code or one of the codes above, and
// for LINK_OF_ANOTHER_USER the path of the link that was not followed.
struct ResolveFailure {
    int code = 0;
    std::filesystem::path link;
};

struct FolderEntry {
    std::filesystem::path name;
    bool is_folder = false;  // the entry itself: a link to a folder is not a folder
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The file's status, following links; ENOENT when nothing is there.
    virtual std::expected<FileStatus, int> status(const FilePlace& place) = 0;

    // The status of the name itself: a link is FileKind::Link, followed or not.
    virtual std::expected<FileStatus, int> link_status(const FilePlace& place) = 0;

    // The absolute path with every link, "." and ".." resolved; the file must exist. A link in a
    // sticky folder that others may write in (like /tmp) is followed only when it belongs to the
    // user or to the folder's owner, as Linux's protected_symlinks has it whatever the system's
    // own setting: another user may have planted it there to send the user's writes to a file of
    // the user's own. Otherwise EACCES, as the kernel answers.
    virtual std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) = 0;

    // canonical() of `below` (a relative path) beneath `folder`, a granted folder, with a stricter
    // rule from the folder on: every link met on the way, whatever folder holds it and wherever it
    // leads (a link of the user's own that leads elsewhere included), is followed only when it
    // belongs to the user or to the administrator (root), and where canonical() follows it.
    // Another user may point a link of theirs at a file of the user's at any time, also in a folder
    // of their own, where the sticky rule does not reach: LINK_OF_ANOTHER_USER, naming the link.
    virtual std::expected<std::filesystem::path, ResolveFailure> canonical_beneath(
        const std::filesystem::path& folder, const std::filesystem::path& below) = 0;

    // Creates the folder and every missing folder above it. A folder already there is success;
    // anything else in the way is ENOTDIR.
    virtual std::expected<void, int> create_folders(const FilePlace& place) = 0;

    // The folder's entries ("." and ".." left out) in the order the system gives them. When the
    // enumeration breaks off, what was read so far; an entry that vanishes meanwhile is left out.
    virtual std::expected<std::vector<FolderEntry>, int> list_folder(const FilePlace& place) = 0;

    // Like list_folder, for a folder of at most `max_entries` entries: TOO_LARGE as soon as one
    // more is met, so that a huge folder costs no more than the limit.
    virtual std::expected<std::vector<FolderEntry>, int> list_folder_up_to(const FilePlace& place,
                                                                           std::size_t max_entries) = 0;

    // Appends the whole content of a regular file (following links) to `out`, which keeps its
    // earlier bytes; on failure it may hold part of the file after them. Room reserved
    // beforehand is filled without a copy. Anything but a regular file is NOT_A_REGULAR_FILE
    // (a folder EISDIR), found without waiting for a pipe's writer or reading a device; a file
    // larger than the computer's memory, or one whose room cannot be allocated, is ENOMEM.
    virtual std::expected<void, int> read_file(const FilePlace& place, std::string& out) = 0;

    // Creates or truncates a regular file and writes all bytes (interrupted writes are retried).
    // With `sync` the data reaches the storage device before the file is closed. On failure the
    // file stays as far as it was written. Anything but a regular file at the place is left
    // alone: NOT_A_REGULAR_FILE (a folder EISDIR). The error is a system code,
    // WRITE_MADE_NO_PROGRESS or NOT_A_REGULAR_FILE.
    virtual std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) = 0;

    // A write in place over a file that may not be the user's, without a flush: a file owned by
    // another user is left untouched (OWNED_BY_ANOTHER_USER), and so is a link at the name
    // (ELOOP), which someone else may have planted there. In a folder shared with others (a
    // sticky one) the user may write into such a file and yet not replace it; writing into it
    // would hand the bytes to its owner. A file missing at the place is created, and is the
    // user's. On Windows every file the user may open for writing counts as the user's: there is
    // no sticky folder, and a rename there fails for files held open.
    // Unlike write_file, the bytes are written over the old ones from the start and the file is
    // cut to their length only once they are all written: a write that stops half-way (a full
    // disk, the program's end) leaves the file no shorter than it was.
    virtual std::expected<void, int> write_own_file(const FilePlace& place, std::string_view bytes) = 0;

    // Creates the file new and writes all bytes; an existing file or link at its name is never
    // opened (the error is then the system's "exists"). With `sync` the data reaches the storage
    // device before the file is closed. On failure the file stays as far as it was written: the
    // caller removes it. `permissions`, when given, are the file's once its bytes are written
    // (before the flush); until then `access` rules, so a file made UserOnly to take the place
    // of another is never open to others before it has that file's permissions. Windows has no
    // such bits (a new file takes its folder's access list) and ignores them.
    virtual std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                                 NewFileAccess access = NewFileAccess::UserOnly,
                                                 std::optional<std::filesystem::perms> permissions = std::nullopt) = 0;

    // Appends the bytes in one write to the end of a regular file, creating it readable by its
    // owner only when missing. A link at the place is not followed (ELOOP), anything but a
    // regular file is NOT_A_REGULAR_FILE, and a file of another user is OWNED_BY_ANOTHER_USER:
    // a file in a shared folder may have been planted there to receive the bytes.
    virtual std::expected<void, int> append_to_file(const FilePlace& place, std::string_view bytes) = 0;

    // Opens a regular file for reading; a folder is refused with the system's code for it,
    // anything else that is not a regular file with NOT_A_REGULAR_FILE. Never waits for a
    // writer (of a pipe, say).
    virtual std::expected<ReadableFile, int> open_regular(const FilePlace& place) = 0;

    // Renames, replacing a file at `to`.
    virtual std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) = 0;

    // Renames in one step only when nothing stands at `to`; otherwise the system's "exists"
    // error and nothing changes.
    virtual std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) = 0;

    // Exchanges the files at two names: afterwards `a` names the file that `b` named and `b` the
    // one that `a` named. A link at either name is moved itself, never followed. Both names must
    // stand in one folder or on one file system, and both must exist (else the system's "not
    // found", and nothing changes). On Linux one step (renameat2 with RENAME_EXCHANGE), in which
    // neither name is ever without a file; CANNOT_EXCHANGE on a file system without it (some
    // network and user-space ones). On Windows, which has no such step, ReplaceFileW puts the
    // file at `a` in the place of the one at `b` (`b` changes in one step) and moves that one to
    // a backup name, `a`'s with ".swap" added, which is then renamed to `a`; `a` is without a
    // file for that moment, and should that rename fail, `b`'s old file stays at the backup name
    // and the error is returned.
    virtual std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) = 0;

    virtual std::expected<void, int> remove_file(const FilePlace& place) = 0;

    // Flushes the folder that holds the place so that a rename inside it survives a power cut.
    // Best effort: where the platform has no such flush, or it fails, nothing is reported.
    virtual void sync_parent_folder(const FilePlace& place) = 0;

    // Opens a folder for later places to be resolved against.
    virtual std::expected<OpenFolder, int> open_folder(const FilePlace& place) = 0;

    // Opens the folder that the path names itself: a link at its last name is not followed,
    // and it or anything else there that is not a folder is NOT_A_FOLDER. For a folder that must
    // still be the one found there before, not whatever a link put in its place leads to.
    virtual std::expected<OpenFolder, int> open_folder_itself(const std::filesystem::path& path) = 0;
};

// The operating system's file system; lives as long as the process.
FileSystem& system_file_system();

// The same, resolving confined places by its own walk over each name (refusing every link on
// the way) as it does where the system cannot resolve beneath a folder itself; for tests of
// that walk.
FileSystem& walking_file_system();

// The whole content of a file (following links).
std::expected<std::string, int> read_whole_file(const FilePlace& place, FileSystem& files = system_file_system());

// The whole content of a regular file (as open_regular opens it).
std::expected<std::string, int> read_regular_file(const FilePlace& place, FileSystem& files = system_file_system());

// The whole content of an open file, from its start to where it ends now.
std::expected<std::string, int> read_open_file(const ReadableFile& file);

// Like read_regular_file, for a file of at most `max_bytes`: TOO_LARGE when it holds more, also
// when it grows past the limit while it is read.
std::expected<std::string, int> read_regular_file_up_to(const FilePlace& place, std::size_t max_bytes,
                                                        FileSystem& files = system_file_system());

// A C stream appending to the file (created readable by the user alone when missing), for
// output handed to code that writes through stdio; the place must not be confined. Refused as
// append_to_file refuses (a link, anything but a regular file, another user's file): a file in a
// shared folder may have been planted there to receive the output.
std::expected<std::FILE*, int> open_append_stream(const FilePlace& place);

// A regular file of the user's own opened for reading, with the checks with which append_to_file
// writes one; the place must not be confined. A link at the place is not followed (ELOOP), anything
// but a regular file is refused (a folder with the system's code for it, the rest
// NOT_A_REGULAR_FILE, never waited on) and so is a file of another user (OWNED_BY_ANOTHER_USER): a
// file in a shared folder may have been planted there, or a link to another of the user's files,
// to have its lines handed out as if they were the program's.
std::expected<ReadableFile, int> open_own_regular(const FilePlace& place);

}  // namespace vantrel
