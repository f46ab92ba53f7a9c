#include "backend/key_inventory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Source = KeyInventory::Source;

class KeyFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testing::per_test_path("keys");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes a key file (mode 0600) whose modification time lies `age` in the past.
    void write(const std::string& name, const std::string& content, std::chrono::seconds age = {}) {
        std::ofstream(root_ / name) << content;
        fs::permissions(root_ / name, fs::perms::owner_read | fs::perms::owner_write);
        fs::last_write_time(root_ / name, fs::file_time_type::clock::now() - age);
    }

    bool mentions(const KeyInventory& inventory, const std::string& text) const {
        for (const auto& p : inventory.problems)
            if (p.find(text) != std::string::npos) return true;
        return false;
    }

    fs::path root_;
};

TEST_F(KeyFolder, TheEnvironmentComesFirstThenTheNewestUsableFile) {
    write("old.key", "key-old\n", std::chrono::hours(2));
    write("new.key", "  key-new  \n", std::chrono::hours(1));
    write("broken.key", "two words", std::chrono::seconds(0));  // newest, but no key
    write("notes.txt", "key-notes");                              // not a key file

    auto from_files = take_key_inventory(std::nullopt, root_);
    ASSERT_EQ(from_files.source, Source::File);
    EXPECT_EQ(from_files.files[from_files.file_in_use].name, "new.key");
    EXPECT_EQ(from_files.key, "key-new");
    ASSERT_EQ(from_files.files.size(), 3u);  // broken, new, old: name order
    EXPECT_EQ(from_files.files[0].name, "broken.key");
    EXPECT_FALSE(from_files.files[0].usable);
    EXPECT_TRUE(mentions(from_files, "broken.key holds more than a key"));

    auto from_environment = take_key_inventory(" key-env ", root_);
    EXPECT_EQ(from_environment.source, Source::Environment);
    EXPECT_EQ(from_environment.key, "key-env");
    EXPECT_TRUE(from_environment.environment_set);

    // A variable that holds no usable key does not hide the files.
    auto unusable_environment = take_key_inventory("a\nb", root_);
    EXPECT_EQ(unusable_environment.source, Source::File);
    EXPECT_TRUE(mentions(unusable_environment, "QV_MCP_KEY holds more than a key"));
    EXPECT_FALSE(take_key_inventory("   ", root_).environment_set);
}

TEST_F(KeyFolder, ProblemsNameTheFileAndNeverTheKey) {
    write("empty.key", " \n");
    write("large.key", std::string(KEY_FILE_LIMIT + 1, 'k'));
    write("shared.key", "secret-shared-key");
    fs::permissions(root_ / "shared.key", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    fs::create_directory(root_ / "folder.key");

    auto inventory = take_key_inventory(std::nullopt, root_);
    EXPECT_TRUE(mentions(inventory, "empty.key is empty"));
    EXPECT_TRUE(mentions(inventory, "large.key is too large to hold a key"));
    EXPECT_TRUE(mentions(inventory, "shared.key can be read by other users of this computer"));
    EXPECT_TRUE(mentions(inventory, "folder.key in the key folder is not a regular file"));
    // Readable by others is a warning: the key is still used.
    EXPECT_EQ(inventory.key, "secret-shared-key");
    for (const auto& p : inventory.problems) EXPECT_EQ(p.find("secret-shared-key"), std::string::npos) << p;
}

TEST_F(KeyFolder, NoFolderYetIsNoProblemButNoConfigurationFolderIs) {
    auto missing = take_key_inventory(std::nullopt, root_ / "not-there");
    EXPECT_FALSE(missing.has_key());
    EXPECT_TRUE(missing.problems.empty());
    auto unknown = take_key_inventory(std::nullopt, std::nullopt);
    EXPECT_FALSE(unknown.has_key());
    EXPECT_EQ(unknown.problems.size(), 1u);
}

}  // namespace
}  // namespace vantrel
