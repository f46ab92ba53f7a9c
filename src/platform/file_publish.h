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
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace vantrel {

enum class Publish {
    Replace,       // the new content takes the place of whatever file stands at the target
    KeepExisting,  // a file that stands at the target stays; the error is the system's "exists"
    // Like Replace; when the rename fails (a folder shared with other users keeps another user's
    // file from being replaced, say), the content is written into the target in place if the
    // target is the user's own file (FileSystem::write_own_file). The error is the rename's.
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
    // still under way then are cut short: their temporary files are removed (also one made
    // later: it goes before its write returns), they end with CLOSING and leave their targets
    // as they were. The number cut short.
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
};

// The error is a code of the file system (file_error_text gives its text).
std::expected<void, int> publish_file(const FilePlace& target, std::string_view bytes, Publish mode,
                                      NewFileAccess access = NewFileAccess::UserOnly,
                                      FileSystem& files = system_file_system(), const PublishOptions& options = {});

}  // namespace vantrel
