/*
 * Checks write_file_command's refusals in the order the command makes them, then a real write. The
 * published bridge state can be set once per process, so everything runs as one test. It starts
 * with no state, then publishes an empty state, adds keys, then grants. Because the state is
 * shared through a pointer, changes made after publishing are seen by later calls.
 */
#include "main/write_file_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bridge/bridge_state.h"
#include "grants/grants.h"
#include "testing/test_files.h"
#include "testing/test_tokens.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The command reads the process-wide published bridge state, which can be set only once; so the
// whole sequence, from "not running" to a written file, is one test.
TEST(WriteFileCommand, RefusalsInOrderThenWrites) {
    // If another test already published a state, the "not running" step can't be reached, so the
    // test is skipped rather than failed.
    if (published_bridge_state()) GTEST_SKIP() << "another test already published the bridge state";
    EXPECT_EQ(write_file_command("t", "g", "a.md", "x").error(),
              "write_file refused: the bridge is not running, so no folder is granted");

    testing_support::TestKeyPair pair;
    auto state = std::make_shared<BridgeState>();
    ASSERT_TRUE(publish_bridge_state(state));
    EXPECT_EQ(write_file_command("t", "g", "a.md", "x").error(),
              "write_file refused: bridge auth not ready (JWKS unreachable)");
    // Set after publishing. The command reads the same object through the shared pointer, so it
    // sees the new keys.
    state->keys = KeyList{pair.public_key()};

    // The token expires 600 s from now, so it is still valid through the whole test.
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string token = pair.mint(testing_support::claims_json(now + 600));
    // A token given with the "Bearer " prefix fails verification. rfind with position 0 checks
    // only that the error text starts with the refusal prefix.
    EXPECT_EQ(write_file_command("Bearer " + token, "g", "a.md", "x").error().rfind("write_file refused: verify failed: ", 0),
              0u);

    testing::TempFolder folder("qv-write-command");
    const fs::path& root = folder.path();
    const auto created = std::chrono::steady_clock::now();
    const GrantRoot granted = grant_root(root.string()).value();
    insert_grant(state->grants, "g", Grant{granted, {Scope::Write}, "user-1", "org-1", "proj-1", created});
    insert_grant(state->grants, "old",
                 Grant{granted, {Scope::Write}, "user-1", "org-1", "proj-1", created - std::chrono::hours(1)});

    EXPECT_EQ(write_file_command(token, "old", "a.md", "x").error(),
              "write_file refused: Expired — it writes only inside a folder you granted");
    // A path that climbs out of the granted root is refused as ParentEscape before anything is
    // written.
    EXPECT_EQ(write_file_command(token, "g", "../a.md", "x").error(),
              "write_file refused: Path(ParentEscape) — it writes only inside a folder you granted");

    // The backslash counts as a path separator, so this writes new/deeper/a.md and creates both
    // folders on the way.
    auto written = write_file_command(token, "g", "new\\deeper/a.md", "hello");
    ASSERT_TRUE(written) << written.error();
    // The answer is built on the canonical root, so a temporary folder reached through a symlink
    // is reported by its real path.
    EXPECT_EQ(*written, (fs::canonical(root) / "new" / "deeper" / "a.md").string());
    std::ifstream in(*written);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "hello");

    // Unlike the routes, the command reports a parent that cannot be made.
    std::ofstream(root / "file") << "f";
    // "file" is a regular file, so making "file/" as a folder fails. The bare system error comes
    // back, without the refusal prefix.
    EXPECT_EQ(write_file_command(token, "g", "file/a.md", "x").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace vantrel
