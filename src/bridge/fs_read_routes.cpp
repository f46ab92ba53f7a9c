// GET /v1/fs/list, /v1/fs/read and /v1/fs/read-b64: one read inside a granted folder each,
// through the granted place, so a folder swapped for a link meanwhile leads nowhere outside.
// A reply too large for memory is a 500 with the system's text for it, never a fault.
#include <filesystem>
#include <new>
#include <stdexcept>

#include "bridge/refusals.h"
#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "text/base64.h"
#include "text/json_text.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vantrel {

Reply list_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());

    // Enumeration order as the system gives it; a link to a folder is not a folder.
    auto listed = system_file_system().list_folder(granted->place());
    if (!listed) return io_error_reply("list", io_failure(listed.error()));
    nlohmann::json dirs = nlohmann::json::array(), entries = nlohmann::json::array();
    for (const auto& entry : *listed) {
        std::string name = path_text(entry.name);
        if (entry.is_folder) dirs.push_back(name);
        entries.push_back(std::move(name));
    }
    return json_reply(200, nlohmann::json{{"dirs", std::move(dirs)}, {"entries", std::move(entries)}});
}

Reply read_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());
    FileSystem& files = system_file_system();

    // The file is read straight into the reply and escaped where it stands: a large file then
    // costs one buffer of its size, not three. Room for a few escapes is reserved up front.
    static constexpr std::string_view head = "{\"content\":\"";
    static constexpr std::string_view tail = "\",\"mirror_guard\":true}";
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    const FilePlace place = granted->place();
    try {
        if (auto status = files.status(place); status && status->kind == FileKind::Regular) {
            const auto size = status->size;
            // No buffer larger than the computer's memory can be filled: it is refused before it
            // is asked for, as the read itself refuses it, rather than left to the allocator.
            if (const auto memory = physical_memory_bytes(); memory != 0 && size >= memory)
                return io_error_reply("read", io_failure(out_of_memory_code()));
            reply.body.reserve(head.size() + size + size / 16 + tail.size() + 64);
        }
        reply.body = head;
        if (auto read = files.read_file(place, reply.body); !read)
            return io_error_reply("read", io_failure(read.error()));
        if (!is_valid_utf8(std::string_view(reply.body).substr(head.size())))
            return io_error_reply("read", IoFailure{0, "stream did not contain valid UTF-8"});
        escape_json_in_place(reply.body, head.size());
        reply.body += tail;
    } catch (const std::bad_alloc&) {
        return io_error_reply("read", io_failure(out_of_memory_code()));
    } catch (const std::length_error&) {
        return io_error_reply("read", io_failure(out_of_memory_code()));
    }
    return reply;
}

Reply read_b64_route(StateRef state, const Headers& headers, FsQuery query) {
    auto granted = gate_and_grant(*state, headers, query.grant, query.path, Scope::Read);
    if (!granted) return std::move(granted.error());

    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    try {
        // A file system that does not check the size first lets the read itself run out.
        auto bytes = read_whole_file(granted->place());
        if (!bytes) return io_error_reply("read-b64", io_failure(bytes.error()));
        reply.body = "{\"b64\":\"" + encode_base64_standard(*bytes) + "\"}";
    } catch (const std::bad_alloc&) {
        return io_error_reply("read-b64", io_failure(out_of_memory_code()));
    } catch (const std::length_error&) {
        return io_error_reply("read-b64", io_failure(out_of_memory_code()));
    }
    return reply;
}

}  // namespace vantrel
