// The bodies of GET /v1/fs/read and /v1/fs/read-b64, made from the open file: the file as it was
// when the read began, its first N bytes for N its size then. Bytes appended meanwhile are not
// part of the reply (a log that grows is read as it was), and a file saved over by rename is
// read as the version that was opened; neither is a reason to fail.
//
// The reply's length must be sent before its first byte, so the file is read twice, and what
// decides whether it changed is whether those N bytes read the same both times (not its size
// nor its times: a rename over it or a chmod moves its change time and changes none of its
// bytes). A file of up to FILE_HELD_WHOLE_UP_TO bytes is read whole into memory, then read again
// and compared, before the reply's head: a change starts the read over (FILE_READ_RESTARTS
// times at most, then FILE_CHANGED_WHILE_READ), so its reply is never cut short. A larger file
// is read once before the head (for its length, and for the text whether it is UTF-8) with a
// hash of each piece, summed over the reading, and again while the reply is written; a change
// found then, after the head, can only cut the reply short: the body's last bytes are held back
// and the server logs it, so the client never sees a complete reply that is not the file.
//
// What a reply holds in memory (its file held whole or its piece buffer, and the server's
// buffers) is a share of the bridge's ReplyBudget, taken before it is allocated and kept until
// the body ends.
//
// Threads: made on a blocking thread (with the threads of a larger file's first reading, which
// end before it returns); the body is then made on one thread at a time: on the server's event
// loop while its bytes are in memory (a file held whole, or the next piece in the system's cache),
// else on its blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include "grants/io_failure.h"
#include "http/http_types.h"
#include "http/reply_budget.h"
#include "platform/file_system.h"
#include "program/parallel_parts.h"

namespace vantrel {

// The bytes read from a larger file at a time: a multiple of three, so that the pieces' base64
// texts put together are the whole file's, and small enough to stay in the processor's caches
// between the read and the escaping or encoding.
inline constexpr std::size_t FILE_BODY_PIECE = 3 * 64 * 1024;

// Files up to this size are read whole before their reply begins: a budget of 128 MiB holds a
// dozen of them beside the replies of larger files, and a file of this size is read twice in a
// few milliseconds.
inline constexpr std::uint64_t FILE_HELD_WHOLE_UP_TO = 8 << 20;

// A larger file's first reading is split into parts read at once (program/parallel_parts.h):
// parts of at least this many bytes, at most FILE_READING_PARTS of them. 64 MiB of text are then
// read, hashed, checked and measured in a few milliseconds instead of a dozen, which the client
// waits for before the reply's first byte. The threads beside the callers' are shared by every
// read, FILE_READING_THREADS at most: reads of many large files at once start no more of them
// than two reads do, and split their parts onto the (bounded) blocking threads that run them.
inline constexpr std::uint64_t FILE_PART_LEAST = 4 << 20;
inline constexpr std::size_t FILE_READING_PARTS = 4;
inline constexpr std::size_t FILE_READING_THREADS = 2 * (FILE_READING_PARTS - 1);

// How often a file found changed before its reply's head is read again from the start.
inline constexpr int FILE_READ_RESTARTS = 3;

// The failure of a file that changed while it was read for a reply.
inline constexpr std::string_view FILE_CHANGED_WHILE_READ = "the file changed while it was read";

// The failure of a file whose bytes are not UTF-8, as the read route answers it.
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// A reply that found no room in the reply budget, even after waiting a little.
struct NoRoomForReply {};

using FileBodyFailure = std::variant<IoFailure, NoRoomForReply>;

// Where a test steps into the making of a body (testing/file_body_seam.h): the largest file
// held whole (0: every file streamed), the least bytes of a part of a larger file's first
// reading, and a call after a file's first reading, before its second (where the test changes
// the file). The program passes none.
class FileBodyHook {
public:
    virtual std::uint64_t held_whole_up_to() const = 0;
    virtual std::uint64_t least_part() const = 0;
    virtual void between_readings() = 0;

protected:
    ~FileBodyHook() = default;
};

// {"content": the file's text, "mirror_guard": true}; NOT_UTF8 for bytes that are not UTF-8.
std::expected<std::shared_ptr<BodySource>, FileBodyFailure> text_file_body(ReadableFile file, ReplyBudget& budget,
                                                                           PartThreads& threads,
                                                                           FileBodyHook* hook = nullptr);

// {"b64": the file's bytes in standard base64}.
std::expected<std::shared_ptr<BodySource>, FileBodyFailure> base64_file_body(ReadableFile file, ReplyBudget& budget,
                                                                             PartThreads& threads,
                                                                             FileBodyHook* hook = nullptr);

}  // namespace vantrel
