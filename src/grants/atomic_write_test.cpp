#include "grants/atomic_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "testing/test_files.h"
#include <thread>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

bool has_temporary_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().ends_with(".qv-tmp")) return true;
    }
    return false;
}

class AtomicWriteTest : public ::testing::Test {
protected:
    testing::TempFolder dir_{"qv-atomic"};
};

TEST_F(AtomicWriteTest, ReplacesCreatesAndEmpties) {
    auto target = dir_ / "notes.md";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    // A temporary file left by an earlier failure is reused and gone afterwards.
    std::ofstream(dir_ / ".notes.md.qv-tmp") << "stale leftover that is longer";
    ASSERT_TRUE(write_file_atomic(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    ASSERT_TRUE(write_file_atomic(target, ""));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

TEST_F(AtomicWriteTest, MissingFolderIsNotFoundAndCreatesNothing) {
    auto r = write_file_atomic(dir_ / "nope" / "a.md", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, ENOENT);
    EXPECT_EQ(r.error().description(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(AtomicWriteTest, FolderTargetReportsTheRenameFailure) {
    fs::create_directory(dir_ / "box");
    auto r = write_file_atomic(dir_ / "box", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EISDIR);
    EXPECT_EQ(r.error().description(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir_ / "box"));
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

// A full disk: the target keeps its old content and the failure is the system's.
TEST_F(AtomicWriteTest, DiskFullLeavesTheTargetAsItWas) {
    struct FullDisk : ForwardingFileSystem {
        std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
            (void)ForwardingFileSystem::write_file(place, bytes.substr(0, bytes.size() / 2), sync);
            return std::unexpected(ENOSPC);
        }
    } full;
    auto target = dir_ / "notes.md";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    auto r = write_file_atomic(target, "new and longer", full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), "No space left on device (os error 28)");
    EXPECT_EQ(read_file(target), "old");
}

// Writers of one target take turns, so readers only ever see one writer's whole content.
TEST_F(AtomicWriteTest, ConcurrentWritersNeverTearTheTarget) {
    auto target = dir_ / "shared.txt";
    std::vector<std::string> contents;
    for (char c : std::string("abcdef")) contents.emplace_back(256 * 1024 + (c - 'a') * 1000, c);
    ASSERT_TRUE(write_file_atomic(target, contents[0]));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, failures{0};
    std::thread reader([&] {
        while (!stop) {
            auto now = read_file(target);
            if (std::find(contents.begin(), contents.end(), now) == contents.end()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < contents.size(); ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 15; ++i) {
                if (!write_file_atomic(target, contents[w])) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(target)), contents.end());
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

}  // namespace
}  // namespace vantrel
