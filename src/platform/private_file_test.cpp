/*
 * Tests the POSIX private-file helpers in a fresh temporary folder per test: the mode and the
 * refusal of taken names on create, atomic replace, bounded reads, and opening the private folder.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

class PrivateFile : public ::testing::Test {
protected:
    testing::TempFolder folder_{"vantrel-private"};
    // Initialized after folder_, since members are initialized in declaration order.
    fs::path root_ = folder_.path();
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(PrivateFile, CreatesOnlyNewFilesReadableByTheOwnerAlone) {
    // With no mask, the 0600 checked below is exactly the mode that the create asks for.
    auto old_mask = ::umask(0);
    auto created = create_private_file(root_ / "secret", "s3cret");
    ::umask(old_mask);
    ASSERT_TRUE(created);
    EXPECT_EQ(mode_of(root_ / "secret"), 0600u);
    EXPECT_EQ(testing::read_file(root_ / "secret"), "s3cret");

    EXPECT_EQ(create_private_file(root_ / "secret", "other"), std::unexpected(EEXIST));
    EXPECT_EQ(testing::read_file(root_ / "secret"), "s3cret");
    // A link planted at the path, even a dangling one, is not written through.
    fs::create_symlink(root_ / "target", root_ / "link");
    EXPECT_EQ(create_private_file(root_ / "link", "x"), std::unexpected(EEXIST));
    EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(PrivateFile, ReplacesAtomicallyAndLeavesNothingBehind) {
    std::ofstream(root_ / "value") << "old";
    // The old file is open to all, so the 0600 seen afterwards shows that the new file's mode is
    // not copied from it.
    fs::permissions(root_ / "value", fs::perms::all);
    ASSERT_TRUE(replace_private_file(root_ / "value", "new"));
    EXPECT_EQ(testing::read_file(root_ / "value"), "new");
    EXPECT_EQ(mode_of(root_ / "value"), 0600u);
    // A single entry left shows that the temporary sibling was renamed away, not left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
    EXPECT_EQ(replace_private_file(root_ / "missing-folder" / "value", "x"), std::unexpected(ENOENT));
}

TEST_F(PrivateFile, ReadsOnlyRegularFilesWithinTheLimit) {
    std::ofstream(root_ / "value") << "12345";
    EXPECT_EQ(read_private_file(root_ / "value", 5), "12345");
    // Five bytes against a limit of four fail on the fstat size, before any read.
    EXPECT_EQ(read_private_file(root_ / "value", 4), std::unexpected(EINVAL));
    fs::create_symlink(root_ / "value", root_ / "link");
    // The link fails the O_NOFOLLOW open with ELOOP, which is reported as EINVAL.
    EXPECT_EQ(read_private_file(root_ / "link", 100), std::unexpected(EINVAL));
    EXPECT_EQ(read_private_file(root_, 100), std::unexpected(EINVAL));
    EXPECT_EQ(read_private_file(root_ / "none", 100), std::unexpected(ENOENT));
}

// A name planted where the folder is wanted is refused, and a link is said to be one.
TEST_F(PrivateFile, OpensOnlyAFolderOfTheUsersOwn) {
    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
    std::ofstream(root_ / "file") << "x";
    EXPECT_EQ(open_private_folder(root_ / "link").error(), IS_A_LINK);
    EXPECT_EQ(file_error_text(IS_A_LINK), "it is a link");
    // mkdir meets the file (EEXIST), the O_DIRECTORY open fails with ENOTDIR, and lstat finds no
    // link, so ENOTDIR is returned as it is.
    EXPECT_EQ(open_private_folder(root_ / "file").error(), ENOTDIR);
    ASSERT_TRUE(open_private_folder(root_ / "mine"));
    EXPECT_EQ(mode_of(root_ / "mine"), 0700u);
    EXPECT_TRUE(open_private_folder(root_ / "mine"));
}

}  // namespace
}  // namespace vantrel
