// GET /v1/fs/list, /v1/fs/read and /v1/fs/read-b64: one read inside a granted folder each.
#include <filesystem>

#include "auth/bearer.h"
#include "bridge/routes.h"
#include "grants/atomic_write.h"
#include "grants/grants.h"
#include "platform/files.h"
#include "text/base64.h"
#include "text/json_text.h"
#include "text/path_text.h"
#include "text/utf8.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The bearer gate and the read grant check: the resolved path, or the refusal to answer with.
std::expected<fs::path, Reply> readable_path(StateRef state, const Headers& headers, const FsQuery& query) {
    auto claims = require_bearer(headers, state->keys);
    if (!claims) return std::unexpected(std::move(claims.error()));
    auto resolved = check_grant(state->grants, query.grant, query.path, Scope::Read, *claims);
    if (!resolved) return std::unexpected(grant_refusal(resolved.error()));
    return std::move(*resolved);
}

}  // namespace

Reply list_route(StateRef state, const Headers& headers, FsQuery query) {
    auto path = readable_path(state, headers, query);
    if (!path) return std::move(path.error());

    std::error_code ec;
    fs::directory_iterator it(*path, ec);
    if (ec) return io_error_reply("list", io_failure(ec.value()));
    nlohmann::json dirs = nlohmann::json::array(), entries = nlohmann::json::array();
    // Enumeration order as the system gives it; the type comes from the enumeration itself where
    // the file system reports it, and a link to a folder is not a folder.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the enumeration itself failed: what was read so far is the listing
        std::error_code type_ec;
        auto type = it->symlink_status(type_ec);
        if (type_ec) continue;  // the entry vanished while we listed: leave it out
        std::string name = path_text(it->path().filename());
        if (fs::is_directory(type)) dirs.push_back(name);
        entries.push_back(std::move(name));
    }
    return json_reply(200, nlohmann::json{{"dirs", std::move(dirs)}, {"entries", std::move(entries)}});
}

Reply read_route(StateRef state, const Headers& headers, FsQuery query) {
    auto path = readable_path(state, headers, query);
    if (!path) return std::move(path.error());

    // The file is read straight into the reply and escaped where it stands: a large file then
    // costs one buffer of its size, not three. Room for a few escapes is reserved up front.
    static constexpr std::string_view head = "{\"content\":\"";
    static constexpr std::string_view tail = "\",\"mirror_guard\":true}";
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (!ec) reply.body.reserve(head.size() + size + size / 16 + tail.size() + 64);
    reply.body = head;
    if (auto read = append_whole_file(*path, reply.body); !read) return io_error_reply("read", io_failure(read.error()));
    if (!is_valid_utf8(std::string_view(reply.body).substr(head.size())))
        return io_error_reply("read", IoFailure{0, "stream did not contain valid UTF-8"});
    escape_json_in_place(reply.body, head.size());
    reply.body += tail;
    return reply;
}

Reply read_b64_route(StateRef state, const Headers& headers, FsQuery query) {
    auto path = readable_path(state, headers, query);
    if (!path) return std::move(path.error());

    auto bytes = read_whole_file(*path);
    if (!bytes) return io_error_reply("read-b64", io_failure(bytes.error()));
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("content-type", std::string(APPLICATION_JSON));
    reply.body = "{\"b64\":\"" + encode_base64_standard(*bytes) + "\"}";
    return reply;
}

}  // namespace vantrel
