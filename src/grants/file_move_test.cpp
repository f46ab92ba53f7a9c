#include "grants/file_move.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "grants/atomic_write.h"
#include "platform/os_error.h"
#include "testing/forwarding_file_system.h"
#include "testing/gate.h"
#include "testing/os_codes.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Renames fail as between two devices; reading the copy back can be made to give other bytes.
class CrossDevice : public testing::ForwardingFileSystem {
public:
    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        if (from.path.filename().string().ends_with(".qv-tmp")) return ForwardingFileSystem::rename_no_replace(from, to);
        return std::unexpected(testing::CROSS_DEVICE_CODE);
    }
    std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
        auto read = ForwardingFileSystem::read_file(place, out);
        if (read && garble_reads_of && place.path == *garble_reads_of) out += "!";
        return read;
    }
    std::optional<fs::path> garble_reads_of;
};

TEST(MoveFile, RenamesWhereItCan) {
    testing::TempFolder dir("qv-move");
    std::ofstream(dir / "a.md") << "text";
    EXPECT_EQ(move_file(dir / "a.md", dir / "b.md").value(), MoveMethod::Renamed);
    EXPECT_EQ(testing::read_file(dir / "b.md"), "text");
    EXPECT_FALSE(fs::exists(dir / "a.md"));
}

TEST(MoveFile, AcrossDevicesCopiesVerifiesThenRemovesTheSource) {
    testing::TempFolder dir("qv-move");
    CrossDevice files;
    std::ofstream(dir / "a.md") << "text";
    EXPECT_EQ(move_file(dir / "a.md", dir / "b.md", files).value(), MoveMethod::Copied);
    EXPECT_EQ(testing::read_file(dir / "b.md"), "text");
    EXPECT_FALSE(fs::exists(dir / "a.md"));

#ifndef _WIN32
    // The copy keeps the source's permissions, as a rename does.
    ASSERT_EQ(::chmod((dir / "b.md").c_str(), 0600), 0);
    EXPECT_EQ(move_file(dir / "b.md", dir / "private.md", files).value(), MoveMethod::Copied);
    EXPECT_EQ(fs::status(dir / "private.md").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(dir / "private.md", dir / "b.md");
#endif

    // A copy that does not read back equal goes, and the source stays.
    files.garble_reads_of = dir / "c.md";
    auto unverified = move_file(dir / "b.md", dir / "c.md", files);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().step, MoveFailure::Step::Verify);
    EXPECT_EQ(testing::read_file(dir / "b.md"), "text");
    EXPECT_FALSE(fs::exists(dir / "c.md"));

    auto missing = move_file(dir / "none.md", dir / "d.md", files);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, MoveFailure::Step::Read);
    EXPECT_TRUE(is_not_found_error(missing.error().io.os_code)) << missing.error().io.os_code;
}

// A destination that appeared after the caller looked is never replaced, whichever way the move
// goes; another failure of the rename is reported, not turned into a copy.
TEST(MoveFile, NeverReplacesAndCopiesOnlyBetweenFileSystems) {
    testing::TempFolder dir("qv-move");
    CrossDevice across;
    std::ofstream(dir / "a.md") << "source";
    std::ofstream(dir / "b.md") << "appeared";
    for (FileSystem* files : {&system_file_system(), static_cast<FileSystem*>(&across)}) {
        auto refused = move_file(dir / "a.md", dir / "b.md", *files);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().step, MoveFailure::Step::DestinationExists);
        EXPECT_EQ(testing::read_file(dir / "a.md"), "source");
        EXPECT_EQ(testing::read_file(dir / "b.md"), "appeared");
    }
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().string().ends_with(".qv-tmp"));

    struct Denied : testing::ForwardingFileSystem {
        std::expected<void, int> rename_no_replace(const FilePlace&, const FilePlace&) override {
            return std::unexpected(testing::ACCESS_DENIED_CODE);
        }
    } denied;
    auto failed = move_file(dir / "a.md", dir / "c.md", denied);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, MoveFailure::Step::Rename);
    EXPECT_EQ(failed.error().io.os_code, testing::ACCESS_DENIED_CODE);
    EXPECT_FALSE(fs::exists(dir / "c.md"));
}

// A copy between file systems is one write in flight from its start to the source's removal: the
// exit step lets a copy that stands at the destination end (its source goes), rather than leave
// the file in both places.
TEST(MoveFile, TheExitStepLetsAPublishedCopyEnd) {
    testing::TempFolder dir("qv-move");
    struct HeldVerify : CrossDevice {
        std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
            if (place.path.filename() == "b.md") verifying.enter();
            return CrossDevice::read_file(place, out);
        }
        testing::Gate verifying;
    } held;
    std::ofstream(dir / "a.md") << "text";
    WritesInFlight writes;
    auto moving = std::async(std::launch::async, [&] { return move_file(dir / "a.md", dir / "b.md", held, &writes); });
    held.verifying.wait_entered();
    // The copy goes on once the exit step has begun, which the refusal of a new write shows.
    auto releasing = std::async(std::launch::async, [&] {
        while (write_file_atomic(dir / "c.md", "later", system_file_system(), {&writes}))
            ;
        held.verifying.open();
    });
    EXPECT_EQ(writes.finish(std::chrono::minutes(10)), 0u);
    EXPECT_FALSE(fs::exists(dir / "a.md"));
    EXPECT_EQ(testing::read_file(dir / "b.md"), "text");
    releasing.get();
    EXPECT_EQ(moving.get().value(), MoveMethod::Copied);
}

}  // namespace
}  // namespace vantrel
