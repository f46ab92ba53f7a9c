#include "grants/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_codes.h"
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
#ifndef _WIN32
    ::umask(022);
#endif
    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
#ifndef _WIN32
    // A file of the user's project, not a private one: as the creation mask allows.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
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
    EXPECT_TRUE(is_not_found_error(r.error().os_code)) << r.error().os_code;
#ifndef _WIN32
    EXPECT_EQ(r.error().description(), "No such file or directory (os error 2)");
#endif
    EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(AtomicWriteTest, FolderTargetReportsTheRenameFailure) {
    fs::create_directory(dir_ / "box");
    auto r = write_file_atomic(dir_ / "box", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, testing::IS_A_FOLDER_CODE);
#ifndef _WIN32
    EXPECT_EQ(r.error().description(), "Is a directory (os error 21)");
#endif
    EXPECT_TRUE(fs::is_directory(dir_ / "box"));
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

// A full disk: the target keeps its old content, the failure is the system's, and the partly
// written temporary file goes, so that it does not keep the disk full for later writes.
TEST_F(AtomicWriteTest, DiskFullLeavesTheTargetAsItWasAndNoTemporaryFile) {
    struct FullDisk : testing::ForwardingFileSystem {
        std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
            (void)ForwardingFileSystem::write_file(place, bytes.substr(0, bytes.size() / 2), sync);
            return std::unexpected(testing::NO_SPACE_CODE);
        }
        std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync, NewFileAccess access,
                                             std::optional<fs::perms> permissions) override {
            (void)ForwardingFileSystem::create_file(place, bytes.substr(0, bytes.size() / 2), sync, access, permissions);
            return std::unexpected(testing::NO_SPACE_CODE);
        }
    } full;
    auto target = dir_ / "notes.md";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    auto r = write_file_atomic(target, "new and longer", full);
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_EQ(r.error().description(), os_error_text(testing::NO_SPACE_CODE));
#else
    EXPECT_EQ(r.error().description(), "No space left on device (os error 28)");
#endif
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

#ifndef _WIN32
// In a folder shared with others (a sticky one) the rename over another user's file fails; the
// file may still be writable, but writing into it would hand that user the content. The rename's
// failure is the result, and nothing is written. (Files of another owner take root to make.)
TEST_F(AtomicWriteTest, AnotherUsersFileIsNeverWrittenInPlace) {
    struct Sticky : testing::ForwardingFileSystem {
        std::expected<void, int> rename(const FilePlace&, const FilePlace&) override {
            return std::unexpected(EPERM);
        }
    } sticky;
    ASSERT_TRUE(write_file_atomic(dir_ / "mine.md", "old"));
    ASSERT_TRUE(write_file_atomic(dir_ / "mine.md", "new", sticky));  // the user's own: in place
    EXPECT_EQ(read_file(dir_ / "mine.md"), "new");

    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
    std::ofstream(dir_ / "theirs.md") << "theirs";
    ASSERT_EQ(::chmod((dir_ / "theirs.md").c_str(), 0666), 0);
    ASSERT_EQ(::chown((dir_ / "theirs.md").c_str(), 65534, 65534), 0);
    auto r = write_file_atomic(dir_ / "theirs.md", "secret", sticky);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), "Operation not permitted (os error 1)");
    EXPECT_EQ(read_file(dir_ / "theirs.md"), "theirs");
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}
#endif

#ifndef _WIN32
// A replaced file keeps its permissions: a private file stays private, a script keeps its
// execute bits, whatever the creation mask. A file copied to a new place takes the permissions
// it is given.
TEST_F(AtomicWriteTest, ReplacedFilesKeepTheirPermissions) {
    ::umask(022);
    for (mode_t mode : {0600, 0755, 0640}) {
        SCOPED_TRACE(mode);
        const auto target = dir_ / ("file-" + std::to_string(mode));
        std::ofstream(target) << "old";
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(write_file_atomic(target, "new"));
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), mode);
    }
    ASSERT_TRUE(publish_file(dir_ / "copy", "copied", Publish::KeepExisting, NewFileAccess::Usual, system_file_system(),
                             {nullptr, fs::perms(0700)}));
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / "copy").permissions()), 0700u);
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}
#endif

// In a folder shared with others, another user may take the temporary file's name first; that
// entry cannot be removed (the sticky folder keeps it theirs) and must not stop the user's
// writes: the write takes a name of its own beside it, and leaves the planted entry alone.
TEST_F(AtomicWriteTest, ATemporaryNameTakenByAnotherUserIsPassedBy) {
    struct Sticky : testing::ForwardingFileSystem {
        std::expected<void, int> remove_file(const FilePlace& place) override {
            if (place.path.filename() == ".a.txt.qv-tmp") return std::unexpected(EPERM);
            return ForwardingFileSystem::remove_file(place);
        }
    } sticky;
    std::ofstream(dir_ / ".a.txt.qv-tmp") << "theirs";
    for (const char* content : {"first", "second"}) {
        ASSERT_TRUE(write_file_atomic(dir_ / "a.txt", content, sticky));
        EXPECT_EQ(read_file(dir_ / "a.txt"), content);
    }
    EXPECT_EQ(read_file(dir_ / ".a.txt.qv-tmp"), "theirs");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".a.txt.qv-tmp", "a.txt"}));
}

// A link planted at the temporary file's name (a cloned repository can hold one) must not send
// the bytes to where it points, nor end up as the target.
TEST_F(AtomicWriteTest, PlantedLinksAtTheTemporaryNameAreNeverFollowed) {
    testing::TempFolder outside{"qv-outside"};
    std::ofstream(outside / "precious") << "precious";
    fs::create_symlink(outside / "precious", dir_ / ".notes.md.qv-tmp");
    fs::create_symlink(outside / "new-file", dir_ / ".other.md.qv-tmp");  // dangling

    ASSERT_TRUE(write_file_atomic(dir_ / "notes.md", "mine"));
    ASSERT_TRUE(write_file_atomic(dir_ / "other.md", "mine"));
    EXPECT_EQ(read_file(outside / "precious"), "precious");
    EXPECT_FALSE(fs::exists(outside / "new-file"));
    for (const char* name : {"notes.md", "other.md"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / name))) << name;
        EXPECT_EQ(read_file(dir_ / name), "mine");
    }
    EXPECT_FALSE(has_temporary_file(dir_.path()));
}

TEST_F(AtomicWriteTest, NewFileWritesNeverReplace) {
    auto target = dir_ / "taken.md";
    ASSERT_TRUE(publish_file(target, "first", Publish::KeepExisting, NewFileAccess::Usual));
    auto again = publish_file(target, "second", Publish::KeepExisting, NewFileAccess::Usual);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_exists_error(again.error())) << again.error();
    EXPECT_EQ(read_file(target), "first");
    EXPECT_FALSE(has_temporary_file(dir_.path()));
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
