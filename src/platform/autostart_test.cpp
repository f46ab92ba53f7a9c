/*
 * Tests the XDG autostart service against a real folder under a per-test path, with
 * XDG_CONFIG_HOME pointed there. One test takes the entry through enabling, a user's Hidden=true,
 * disabling twice, an unreadable directory in its place and a missing config location. Another
 * records, through a file system that forwards to the real one, the order of writes, and then
 * fakes a full disk. A third checks the Exec quoting against a table.
 */
#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(XdgAutostart, EnableWritesAnEntryThatStartsThisProgram) {
    // Removing the folder first keeps an entry from an earlier run from making the first
    // is_enabled true.
    fs::path config = testing::per_test_path("autostart-config");
    fs::remove_all(config);
    testing::ScopedEnv config_env{"XDG_CONFIG_HOME", config.string()};
    auto service = make_autostart("com.vantrel.desktop", "Vantrel");
    fs::path entry = config / "autostart" / "com.vantrel.desktop.desktop";

    EXPECT_EQ(service->is_enabled(), false);
    ASSERT_TRUE(service->enable());
    EXPECT_EQ(service->is_enabled(), true);
    std::string text = testing::read_file(entry);
    EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
    // The expected Exec line is built from this test binary's own path, quoted by the same
    // function that the table test below checks.
    EXPECT_THAT(text, ::testing::HasSubstr("\nExec=" + *desktop_exec_value(fs::read_symlink("/proc/self/exe").string()) + "\n"));
    // The umask can only be read by setting it, so it is set to 0 and put back at once; with a
    // mask of 022 the entry must be 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0666 & ~mask)) << "as the user makes files";
    // Nothing but the entry is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);

    // The user hid it in the desktop's settings.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    // The file still exists, yet an appended Hidden=true makes it count as no entry.
    EXPECT_EQ(service->is_enabled(), false);

    ASSERT_TRUE(service->disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(service->disable()) << "no entry is no error";

    // Something the service cannot read stands where the entry belongs.
    fs::create_directories(entry);
    // A directory at the entry's path makes is_enabled fail with an error, not answer false.
    EXPECT_FALSE(service->is_enabled());
    fs::remove_all(config);

    // With neither XDG_CONFIG_HOME nor HOME set, no entry path can be formed, so both calls fail.
    config_env.set(std::nullopt);
    testing::ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_FALSE(service->is_enabled());
    EXPECT_FALSE(service->enable());
}

// The steps by which the entry reaches the disk, with a full disk at will.
class RecordingFiles : public testing::ForwardingFileSystem {
public:
    bool disk_full = false;
    std::vector<std::string> steps;

    // Logs each created file's name and whether it was synced, so the test can check the
    // publishing order.
    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                         NewFileAccess access,
                                         std::optional<std::filesystem::perms> permissions) override {
        steps.push_back("create " + place.path.filename().string() + (sync ? " synced" : " unsynced"));
        // A full disk leaves half the bytes in the temporary file unsynced, then fails with
        // ENOSPC. The service must remove that partial file itself; the folder count afterwards
        // checks this.
        if (disk_full) {
            (void)ForwardingFileSystem::create_file(place, bytes.substr(0, bytes.size() / 2), false, access,
                                                     permissions);
            return std::unexpected(ENOSPC);
        }
        return ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
    }
    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        steps.push_back("rename " + from.path.filename().string() + " to " + to.path.filename().string());
        return ForwardingFileSystem::rename(from, to);
    }
    void sync_parent_folder(const FilePlace& place) override {
        steps.push_back("sync the folder of " + place.path.filename().string());
        ForwardingFileSystem::sync_parent_folder(place);
    }
};

// A sign-in after a power cut must find the old entry or the new one whole: the entry is written
// to a temporary sibling, flushed, renamed over, and its folder flushed; a full disk leaves the
// old entry as it was and no temporary file behind.
TEST(XdgAutostart, TheEntryIsPublishedWholeAndFlushed) {
    fs::path config = testing::per_test_path("autostart-publish");
    fs::remove_all(config);
    testing::ScopedEnv config_env{"XDG_CONFIG_HOME", config.string()};
    RecordingFiles files;
    auto service = make_autostart("com.vantrel.desktop", "Vantrel", files);
    fs::path entry = config / "autostart" / "com.vantrel.desktop.desktop";

    ASSERT_TRUE(service->enable());
    // Temporary sibling written and synced, renamed over the entry, then the folder synced, in
    // this order.
    EXPECT_EQ(files.steps, (std::vector<std::string>{
                               "create .com.vantrel.desktop.desktop.qv-tmp synced",
                               "rename .com.vantrel.desktop.desktop.qv-tmp to com.vantrel.desktop.desktop",
                               "sync the folder of com.vantrel.desktop.desktop",
                           }));
    const std::string before = testing::read_file(entry);

    files.disk_full = true;
    auto failed = service->enable();
    ASSERT_FALSE(failed);
    // The error names the final entry path, not the temporary one, and carries the system's text
    // for the errno.
    EXPECT_EQ(failed.error(), "cannot write " + entry.string() + ": No space left on device (os error 28)");
    EXPECT_EQ(testing::read_file(entry), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);
    fs::remove_all(config);
}

TEST(DesktopExecValue, QuotesAndEscapes) {
    struct Case {
        const char* program;
        const char* value;
    } cases[] = {
        {"/usr/bin/vantrel", R"("/usr/bin/vantrel")"},
        {"/opt/my apps/vantrel", R"("/opt/my apps/vantrel")"},
        {"/o/100%/v", R"("/o/100%%/v")"},
        {"/o/a\"b$c`d\\e", R"("/o/a\\"b\\$c\\`d\\\\e")"},
    };
    // The percent sign is doubled. In the last case, each of the double quote, dollar sign,
    // backquote and backslash gets a backslash, and every backslash is then doubled again, so a
    // quote becomes two backslashes and the quote.
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.value) << c.program;
    // A line break cannot be written in an Exec value, so this path is refused.
    EXPECT_FALSE(desktop_exec_value("/o/line\nbreak"));
}

}  // namespace
}  // namespace vantrel
