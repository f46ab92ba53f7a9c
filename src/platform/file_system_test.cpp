#include "platform/file_system.h"

#include <cerrno>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

FileSystem& files = system_file_system();

TEST(FileSystem, PlacesInAnOpenFolderFollowTheFolderNotItsName) {
    testing::TempFolder dir("qv-fs");
    fs::create_directories(dir / "a");
    auto folder = files.open_folder(dir / "a");
    ASSERT_TRUE(folder);
    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a");  // a new folder under the old name

    ASSERT_TRUE(files.write_file({*folder, "note.txt"}, "kept", false));
    ASSERT_TRUE(files.create_folders({*folder, "x/y"}));
    ASSERT_TRUE(files.rename({*folder, "note.txt"}, {*folder, "x/y/note.txt"}));
    EXPECT_EQ(testing::read_file(dir / "b" / "x" / "y" / "note.txt"), "kept");
    EXPECT_TRUE(fs::is_empty(dir / "a"));
    EXPECT_EQ(read_whole_file({*folder, "x/y/note.txt"}).value(), "kept");
    EXPECT_EQ(files.status({*folder, ""})->kind, FileKind::Folder);
}

TEST(FileSystem, FolderCreationListingAndErrors) {
    testing::TempFolder dir("qv-fs");
    ASSERT_TRUE(files.create_folders(dir / "p" / "q" / "."));
    ASSERT_TRUE(files.create_folders(dir / "p"));  // already there
    std::ofstream(dir / "p" / "file") << "abc";
    fs::create_directory_symlink(dir / "p" / "q", dir / "p" / "link");

    EXPECT_EQ(files.create_folders(dir / "p" / "file" / "r").error(), ENOTDIR);
    EXPECT_EQ(files.create_folders(dir / "p" / "file").error(), ENOTDIR);
    EXPECT_EQ(files.status(dir / "p" / "file")->size, 3u);
    EXPECT_EQ(files.status(dir / "p" / "link")->kind, FileKind::Folder);  // followed
    EXPECT_EQ(files.status(dir / "none").error(), ENOENT);
    EXPECT_EQ(files.list_folder(dir / "p" / "file").error(), ENOTDIR);

    auto listed = files.list_folder(dir / "p");
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& entry : *listed) seen.emplace_back(entry.name.string(), entry.is_folder);
    // A link to a folder is no folder of the listing.
    EXPECT_THAT(seen, UnorderedElementsAre(std::pair<std::string, bool>{"q", true},
                                           std::pair<std::string, bool>{"file", false},
                                           std::pair<std::string, bool>{"link", false}));

    ASSERT_TRUE(files.append_to_file(dir / "log", "a"));
    ASSERT_TRUE(files.append_to_file(dir / "log", "b"));
    EXPECT_EQ(testing::read_file(dir / "log"), "ab");
    EXPECT_EQ(fs::status(dir / "log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vantrel
