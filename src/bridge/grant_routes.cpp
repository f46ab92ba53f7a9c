// POST /v1/grants: grants one folder to the calling identity for thirty minutes.
#include <array>
#include <chrono>
#include <filesystem>

#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "grants/grants.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "text/base64.h"
#include "text/path_text.h"

namespace vantrel {

namespace {

// 16 bytes from the OS random source; should that fail, bytes made of the clock and the process
// id so that a grant can still be made (ids then only need to differ, not be secret).
std::array<unsigned char, 16> grant_id_bytes() {
    std::array<unsigned char, 16> bytes{};
    if (os_random_bytes(bytes.data(), bytes.size())) return bytes;
    auto since = wall_clock_now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t t = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    auto p = static_cast<std::uint32_t>(current_process_id());
    const std::uint32_t words[4] = {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32) ^ p,
                                    static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32) ^ p};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(words[w] >> (8 * b));
    }
    return bytes;
}

}  // namespace

Reply create_grant_route(StateRef state, const Headers& headers, CreateGrant body) {
    auto claims = gate(*state, headers);
    if (!claims) return std::move(claims.error());

    FileSystem& files = system_file_system();
    const std::filesystem::path root_path = path_from_utf8(body.root);
    (void)files.create_folders(root_path);  // a failure shows in the test below
    // The folder that the root leads to now is the one granted: every link on the way resolved
    // once, here, and that folder pinned. Later checks refuse whatever takes its place.
    auto root = grant_root(body.root, files);
    if (!root) return text_reply(400, "root is not a directory (and could not be created)");

    auto bytes = grant_id_bytes();
    std::string id = "g_" + claims->project_id + "_" +
                     encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    insert_grant(state->grants, id,
                 Grant{std::move(*root), parse_scopes(body.scopes), claims->sub, claims->org_id,
                       claims->project_id, monotonic_now()});
    return json_reply(200, nlohmann::json{{"grant_id", id}});
}

}  // namespace vantrel
