// The bodies of GET /v1/fs/read and /v1/fs/read-b64, made from the open file while the reply is
// written: a file of any size costs a few fixed buffers, never one of its own size. The reply's
// length must be sent before its first byte, so the file is read twice from the one open file:
// a first reading learns the length (and, for the text, that it is UTF-8), the second makes the
// bytes. A file that changes in between (or during either) must not give a reply that looks
// complete and is not the file: a hash of each piece chained over the first reading is checked
// against the second, and the file's size and change times against their values at the start.
// Found before the reply begins, that is a failure to answer with; found later, the body's last
// bytes are held back and the server cuts the reply short.
//
// Threads: the body is made on one thread at a time: on the server's event loop while the file's
// next bytes are in memory already (read without waiting), else on its blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "grants/atomic_write.h"
#include "http/http_types.h"
#include "platform/file_system.h"

namespace vantrel {

// The bytes read from the file at a time: a multiple of three, so that the pieces' base64 texts
// put together are the whole file's, and small enough to stay in the processor's caches between
// the read and the escaping or encoding.
inline constexpr std::size_t FILE_BODY_PIECE = 3 * 64 * 1024;

// The failure of a file that changed while it was read for a reply.
inline constexpr std::string_view FILE_CHANGED_WHILE_READ = "the file changed while it was read";

// The failure of a file whose bytes are not UTF-8, as the read route answers it.
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// For tests: called after the first reading, before the second (where a test changes the file).
struct FileBodySeam {
    std::function<void()> between_readings;
};

// {"content": the file's text, "mirror_guard": true}; NOT_UTF8 for bytes that are not UTF-8.
std::expected<std::shared_ptr<BodySource>, IoFailure> text_file_body(ReadableFile file, FileBodySeam seam = {});

// {"b64": the file's bytes in standard base64}.
std::expected<std::shared_ptr<BodySource>, IoFailure> base64_file_body(ReadableFile file, FileBodySeam seam = {});

}  // namespace vantrel
