/*
 * Runs the window's write_file command. It takes the published bridge state, refuses when no state
 * is published or its key list is absent or empty, then verifies the token against those keys. It
 * then checks the grant for write scope and the given path, and writes the file through the atomic
 * writer. Each refusal is prefixed "write_file refused: ". A failure to make the folders or to
 * write the file is answered with the system's description instead.
 */
#include "main/write_file_command.h"

#include <filesystem>

#include "auth/token.h"
#include "bridge/bridge_state.h"
#include "grants/atomic_write.h"
#include "grants/grants.h"
#include "platform/file_system.h"
#include "text/path_text.h"

namespace vantrel {

std::expected<std::string, std::string> write_file_command(std::string_view token, std::string_view grant,
                                                           std::string_view path, std::string_view contents) {
    // A null state means no bridge was ever published, so no grants exist to check.
    auto state = published_bridge_state();
    if (!state) return std::unexpected("write_file refused: the bridge is not running, so no folder is granted");
    // Keys that are present but empty are refused the same way as absent ones. Without this, no
    // token could ever verify.
    if (!state->keys || state->keys->empty()) return std::unexpected("write_file refused: bridge auth not ready (JWKS unreachable)");
    auto claims = verify_token(*state->keys, token);
    if (!claims) return std::unexpected("write_file refused: " + claims.error());
    // The grant check gets the claims from the token, so the grant is matched against who the
    // token names. Its result carries the resolved target inside the granted root.
    auto target = check_grant(state->grants, grant, path, Scope::Write, *claims);
    if (!target)
        return std::unexpected("write_file refused: " + target.error().debug_form() +
                               " — it writes only inside a folder you granted");

    // Unlike the bridge routes, the window is told when the folders cannot be made.
    const FilePlace place = target->place();
    // The parent folders are made first, because the atomic write places its file inside an
    // existing folder. A regular file in the way fails here with ENOTDIR.
    if (auto made = system_file_system().create_folders(place.parent()); !made)
        return std::unexpected(io_failure(made.error()).description());
    // The write is recorded in the shared state's file_writes.
    if (auto written = write_file_atomic(place, contents, system_file_system(), {&state->file_writes}); !written)
        return std::unexpected(written.error().description());
    // The answer is the resolved absolute path, not the path as given.
    return path_text(target->path);
}

}  // namespace vantrel
