#include "platform/file_publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

#include "testing/forwarding_file_system.h"
#include "testing/gate.h"
#include "testing/os_codes.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file system whose temporary files, once written, wait at `written` until the test opens it: a
// write held under way while the program is asked to end.
struct HeldWrites : testing::ForwardingFileSystem {
    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                         NewFileAccess access, std::optional<fs::perms> permissions) override {
        auto made = ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
        written.enter();
        return made;
    }
    testing::Gate written;
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WritesInFlightTest : public ::testing::Test {
protected:
    void SetUp() override { std::ofstream(dir_ / "a.txt") << "old"; }

    std::future<std::expected<void, int>> write_held(std::string_view content) {
        return std::async(std::launch::async, [this, content] {
            return publish_file(dir_ / "a.txt", content, Publish::Replace, NewFileAccess::Usual, held_, {&writes_});
        });
    }

    testing::TempFolder dir_{"qv-in-flight"};
    HeldWrites held_;
    WritesInFlight writes_;
};

// The exit step waits for a write under way, which then ends as usual; no write starts after
// the exit step has begun.
TEST_F(WritesInFlightTest, TheExitStepLetsAWriteUnderWayEnd) {
    auto writing = write_held("new");
    held_.written.wait_entered();
    auto finishing = std::async(std::launch::async, [this] { return writes_.finish(10min); });
    // The exit step has begun once a new write is refused; it is waiting then.
    while (publish_file(dir_ / "b.txt", "later", Publish::Replace, NewFileAccess::Usual, system_file_system(),
                        {&writes_}))
        ;
    held_.written.open();
    EXPECT_EQ(finishing.get(), 0u);
    EXPECT_TRUE(writing.get());
    EXPECT_EQ(testing::read_file(dir_ / "a.txt"), "new");
    auto refused = publish_file(dir_ / "c.txt", "x", Publish::Replace, NewFileAccess::Usual, system_file_system(),
                                {&writes_});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CLOSING);
    EXPECT_EQ(file_error_text(CLOSING), "the program is closing");
    auto left = names_in(dir_.path());
    std::erase(left, "b.txt");  // written before the exit step began
    EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
}

// A write still under way when the exit step's limit has passed is cut short: its temporary file
// goes at once, and the target stays as it was.
TEST_F(WritesInFlightTest, AWriteStillUnderWayAtTheLimitLeavesNothingBehind) {
    auto writing = write_held("new");
    held_.written.wait_entered();
    ASSERT_EQ(names_in(dir_.path()), (std::vector<std::string>{".a.txt.qv-tmp", "a.txt"}));
    EXPECT_EQ(writes_.finish(0ms), 1u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"});

    held_.written.open();
    auto written = writing.get();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), CLOSING);
    EXPECT_EQ(testing::read_file(dir_ / "a.txt"), "old");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"});
}

// A write in place (where the target cannot be replaced: another program holds it open on
// Windows) has begun to change its target: the exit step's limit does not cut it off half-way,
// nor take its temporary file; it ends as it would have.
TEST_F(WritesInFlightTest, TheExitStepDoesNotCutAWriteInPlace) {
    struct HeldInPlace : testing::ForwardingFileSystem {
        std::expected<void, int> rename(const FilePlace&, const FilePlace&) override {
            return std::unexpected(testing::ACCESS_DENIED_CODE);
        }
        std::expected<void, int> write_own_file(const FilePlace& place, std::string_view bytes) override {
            in_place.enter();
            return ForwardingFileSystem::write_own_file(place, bytes);
        }
        testing::Gate in_place;
    } held;
    auto writing = std::async(std::launch::async, [&] {
        return publish_file(dir_ / "a.txt", "new", Publish::ReplaceOrWriteOwn, NewFileAccess::Usual, held, {&writes_});
    });
    held.in_place.wait_entered();
    EXPECT_EQ(writes_.finish(0ms), 0u);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".a.txt.qv-tmp", "a.txt"}));
    held.in_place.open();
    EXPECT_TRUE(writing.get());
    EXPECT_EQ(testing::read_file(dir_ / "a.txt"), "new");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"});
}

// The staged file of a write that looks at its target before it replaces it: a file that
// appeared where there was none is left there, and the staged content goes.
TEST_F(WritesInFlightTest, AStagedFileTakesOnlyAnEmptyPlaceWhenThereWasNoFile) {
    for (const bool appears : {true, false}) {
        auto staged = StagedFile::stage(dir_ / "new.txt", "mine");
        ASSERT_TRUE(staged);
        auto check = open_for_check(dir_ / "new.txt");
        ASSERT_TRUE(check);
        EXPECT_FALSE(*check);
        if (appears) std::ofstream(dir_ / "new.txt") << "appeared";
        EXPECT_EQ(staged->publish_if_unchanged(std::nullopt),
                  appears ? StagedFile::Outcome::TargetChanged : StagedFile::Outcome::Published);
        EXPECT_EQ(testing::read_file(dir_ / "new.txt"), appears ? "appeared" : "mine");
        fs::remove(dir_ / "new.txt");
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace vantrel
