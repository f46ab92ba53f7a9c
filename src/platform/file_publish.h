// Publishing a whole file: the content is written to a temporary sibling created new, flushed to
// the storage device, and renamed to the target, whose folder is then flushed too, so that a
// reader finds the old content or the new one whole, never a cut-off file, also after a power
// cut; a failure half-way leaves the target as it was. The one way the program replaces a file.
//
// The temporary sibling is ".{name}.qv-tmp", the same for every write to one target: whatever
// stands at that name when a write begins (a leftover of a failed write, or a link planted there
// to send the bytes elsewhere) is removed, and the file is then created new without following a
// link. What cannot be removed there is not ours (another user's entry in a folder shared with
// others): the write then takes a name of its own, ".{name}.{8 hex digits}.qv-tmp", made new in
// the same way. A failed write removes its temporary file again, so a full disk is not kept full
// by it. The names start with a full stop, so listings that skip hidden files pass over them.
//
// A file that is replaced keeps its permissions (the user's private 0600 file stays private, a
// script keeps its execute bits): the temporary file is made readable by the user alone and
// given those permissions once written, before the rename, so it is never open to others
// meanwhile.
//
// A writer that must not replace what someone else saved meanwhile (the mirrored write) stages
// the temporary file first (StagedFile), then looks at the target (open_for_check) and only then
// replaces it, in one step that also brings out what stood there (on Linux the two names are
// exchanged; on Windows ReplaceFileW keeps the replaced file under a backup name): what came out
// must be the very file that was looked at, unchanged, by its status and by its bytes; otherwise
// a save slipped in between, a new file or a write into the old one, and it goes back to its
// name.
//
// Writes that must not be left half-done when the program ends (the bridge's) belong to a
// WritesInFlight, which the exit step finishes: they end or their temporary files go.
//
// Threads: any. Publications of one target in this process take turns (they share the
// temporary name); other processes are not kept out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

enum class Publish {
    Replace,       // the new content takes the place of whatever file stands at the target
    KeepExisting,  // a file that stands at the target stays; the error is the system's "exists"
    // Like Replace; when the rename fails (a folder shared with other users keeps another user's
    // file from being replaced, say), the content is written into the target in place if the
    // target is the user's own file (FileSystem::write_own_file: its old bytes are kept until the
    // new ones are whole). The error is the rename's.
    ReplaceOrWriteOwn,
};

// The publications that one owner has under way, for the exit step: after close() none starts
// (CLOSING), and finish() lets those under way end, within a limit, before the process does.
// Safe on any thread.
class WritesInFlight {
public:
    // From now on every publication of this owner is refused with CLOSING before it makes a file.
    void close();

    // close(), then waits until every publication under way has ended, at most `limit`. Those
    // still under way then that have not begun to change their targets are cut short: their
    // temporary files are removed (also one made later: it goes before its write returns), they
    // end with CLOSING and leave their targets as they were. Those that have begun (a rename, an
    // exchange, a write in place, a moved file's copy published and its source still to go) are
    // let end, for at most `limit` again: cut off, they would leave a file half-written or a
    // file twice. The number cut short.
    std::size_t finish(std::chrono::milliseconds limit);

    // One publication under way; for publish_file.
    class Entry;

private:
    friend class Entry;

    std::mutex mutex_;
    std::condition_variable ended_;
    bool closing_ = false;
    std::vector<Entry*> under_way_;
};

struct PublishOptions {
    // The owner whose exit step must find this publication; none: the process may end under it.
    WritesInFlight* in_flight = nullptr;
    // The new file's permissions; absent: those of the file it replaces when `access` is Usual,
    // else as `access` makes a new file.
    std::optional<std::filesystem::perms> permissions;
    // False: the folder is not flushed after the rename, which then reaches the storage device
    // in the file system's own time (a power cut before may undo it: the target is the old file
    // or the new one, whole). For a file whose older state something else on the disk makes good.
    bool flush_folder = true;
};

// The error is a code of the file system (file_error_text gives its text).
std::expected<void, int> publish_file(const FilePlace& target, std::string_view bytes, Publish mode,
                                      NewFileAccess access = NewFileAccess::UserOnly,
                                      FileSystem& files = system_file_system(), const PublishOptions& options = {});

// A file as a check found it: open, with its status from before any of its bytes was read. Any
// thread, one at a time.
class CheckedFile {
public:
    CheckedFile(ReadableFile file, FileStatus status) : file_(std::move(file)), status_(status) {}

    const FileStatus& status() const { return status_; }

    // The whole content as it is now.
    std::expected<std::string, int> read() const;

    // Whether the content is now exactly `bytes`; read piece by piece, without a copy of the file.
    std::expected<bool, int> holds(std::string_view bytes) const;

private:
    ReadableFile file_;
    FileStatus status_;
};

// The regular file at the place, for a check; absent when nothing is there.
std::expected<std::optional<CheckedFile>, int> open_for_check(const FilePlace& place,
                                                               FileSystem& files = system_file_system());

// A file as a check saw it: its status (CheckedFile::status) and the bytes it then held, which
// must outlive the publication that relies on them.
struct SeenFile {
    FileStatus status;
    std::string_view content;
};

// The content of a publication written to its temporary file and flushed, not yet in its
// target's place: for a writer that looks at the target only once its content is ready, so
// that little but one step lies between that look and the replacement. The temporary file is
// removed when the StagedFile ends unpublished. It takes the target's turn (other publications
// of the target in this process wait; the turns are shared among targets, so its thread
// publishes nothing else while it holds it) until it is published or ends, and is one of the
// writes in flight of its options' owner until it ends; `bytes` must outlive it. Move-only; one
// thread at a time.
class StagedFile {
public:
    // The temporary file as publish_file makes it, with the permissions of the file it is to
    // replace (the target's now). CLOSING once the exit step has begun.
    static std::expected<StagedFile, int> stage(const FilePlace& target, std::string_view bytes,
                                                NewFileAccess access = NewFileAccess::Usual,
                                                FileSystem& files = system_file_system(),
                                                const PublishOptions& options = {});

    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    // Puts the content in the target's place as publish_file does in `mode`.
    std::expected<void, int> publish(Publish mode);

    enum class Outcome {
        Published,
        // The target is not the file `seen` describes (another file, a changed one, one that
        // appeared or went), and it was left as it is: nothing was published.
        TargetChanged,
    };

    // Puts the content in the target's place only if the target is still the file that the check
    // saw, `seen` (none: that there was no file), unchanged: same identity, size, time of the
    // last write and bytes. The bytes are compared too, for a write in place (an editor that
    // opens the file, cuts it and writes it again) may leave size and time as they were: the
    // time of a write is taken from a clock that moves in ticks of some milliseconds, and it is
    // set as the write begins, before its bytes arrive. The check should hold the file open no
    // longer: Windows lets no one replace a file held open, the user's editor included.
    //
    // A target that was absent is taken only while nothing stands there. One that was there is
    // exchanged with the temporary file, and what came out of its place is then looked at, by its
    // status and its bytes. When it is not the file seen (a save slipped in between the check and
    // the exchange, or a write went into it since), it goes back to its name, so that the newest
    // file stands there, whatever saves come meanwhile; a file that the user's own later save
    // replaced is removed, as such a save would have done. Published, what came out stands aside
    // under a name of its own (".{name}.{8 hex digits}.qv-tmp") until release_replaced() or the
    // StagedFile's end, and the target's turn is given up: the thread may publish other files.
    // Where the file system cannot exchange (CANNOT_EXCHANGE), the target is replaced by a
    // rename right after a last look at its status and bytes. Where the target cannot be
    // replaced (another program holds it open on Windows, or another user owns the folder it
    // stands in), the user's own file is written in place after that last look. The staged file
    // is spent either way.
    std::expected<Outcome, int> publish_if_unchanged(const std::optional<SeenFile>& seen);

    // After publish_if_unchanged published by an exchange: a last look at the file that came out
    // (status and bytes), as late as the caller can make it (just before its reply), then its
    // removal. An editor that opened the file before the exchange writes into that file, not the
    // new one: when it was written into since the check, it goes back to its name, as above, and
    // the outcome is TargetChanged. Published otherwise, also when nothing came out. A write
    // through such a handle after the removal is beyond any replacement by rename: it goes into
    // a file that no name holds.
    Outcome release_replaced();

private:
    // What the temporary file's name holds, for its end.
    enum class Holds { Content, Replaced, Nothing, Unknown };

    StagedFile(const FilePlace& target, std::string_view bytes, FileSystem& files, const PublishOptions& options);
    std::expected<void, int> in_place(int rename_error);
    Outcome published();
    bool set_aside();
    void flush_folder();
    bool still_as_seen(const FilePlace& place, const SeenFile& seen, bool follow_link);
    bool put_back(FileIdentity in_target, std::optional<FileIdentity> came_out);

    FileSystem& files_;
    FilePlace target_;
    std::string_view bytes_;
    std::unique_ptr<WritesInFlight::Entry> entry_;
    std::unique_lock<std::mutex> turn_;
    std::optional<FilePlace> temporary_;
    Holds holds_ = Holds::Nothing;
    // Published by an exchange: the file that came out, at the temporary name, for its last look.
    struct Replaced {
        SeenFile seen;
        FileIdentity put_in, came_out;
    };
    std::optional<Replaced> replaced_;
    bool flush_folder_ = true;
};

}  // namespace vantrel
