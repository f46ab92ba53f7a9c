/*
 * Checks the readable-file and never-replace calls against a real folder: short reads at a file's
 * end, refusal of folders and pipes, the user-only mode of new files, and that neither a new file
 * nor a rename replaces or follows what stands at the target.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    // Removed before as well as after, so a folder left by an interrupted run cannot leak entries
    // into this one.
    void SetUp() override {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_ = testing::per_test_path("qv-files");
};

TEST_F(FilesTest, ReadableFileTakesRegularFilesOnly) {
    std::ofstream(dir_ / "plain") << "0123456789";
    auto file = ReadableFile::open(dir_ / "plain");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size().value(), 10u);
    char buffer[8];
    // Offset 6 of the ten bytes leaves 6789, so the 8-byte buffer gets 4.
    EXPECT_EQ(file->read_at(6, buffer).value(), 4u);  // fewer only where the file ends
    EXPECT_EQ(std::string_view(buffer, 4), "6789");
    EXPECT_EQ(read_regular_file(dir_ / "plain").value(), "0123456789");

    EXPECT_EQ(ReadableFile::open(dir_ / "missing").error(), ENOENT);
    EXPECT_EQ(ReadableFile::open(dir_).error(), EISDIR);
    ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    // Opened with O_NONBLOCK, the pipe is refused without waiting for a writer.
    EXPECT_EQ(ReadableFile::open(dir_ / "pipe").error(), NOT_A_REGULAR_FILE);  // returns at once
    EXPECT_EQ(file_error_text(NOT_A_REGULAR_FILE), "not a regular file");
    EXPECT_EQ(file_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, NewFilesAndRenamesNeverReplace) {
    ASSERT_TRUE(write_new_file(dir_ / "new", "abc", /*sync=*/false));
    EXPECT_EQ(testing::read_file(dir_ / "new"), "abc");
    // Exactly 0600: the umask can take bits away but add none.
    EXPECT_EQ((fs::status(dir_ / "new").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(write_new_file(dir_ / "new", "xyz", false).error(), EEXIST);
    EXPECT_EQ(testing::read_file(dir_ / "new"), "abc");

    // A link is never followed: a planted link cannot send the bytes elsewhere.
    fs::create_symlink(dir_ / "target", dir_ / "link");
    // The dangling link counts as existing: O_EXCL fails on it, and its target is never made.
    EXPECT_EQ(write_new_file(dir_ / "link", "xyz", false).error(), EEXIST);
    EXPECT_FALSE(fs::exists(dir_ / "target"));

    ASSERT_TRUE(write_new_file(dir_ / "other", "def", false));
    EXPECT_EQ(rename_no_replace(dir_ / "other", dir_ / "new").error(), EEXIST);
    EXPECT_EQ(testing::read_file(dir_ / "new"), "abc");
    ASSERT_TRUE(rename_no_replace(dir_ / "other", dir_ / "moved"));
    EXPECT_EQ(testing::read_file(dir_ / "moved"), "def");
    EXPECT_FALSE(fs::exists(dir_ / "other"));
}

}  // namespace
}  // namespace vantrel
