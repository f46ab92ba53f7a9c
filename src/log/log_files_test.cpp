#include "log/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "log/bridge_log.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A user id of no one who runs these tests; only root can give a file to it.
constexpr uid_t OTHER_USER = 65534;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The logs' default place is inside a temporary folder of the test's own (TMPDIR), whose mode
// each test chooses.
class LogFilesTest : public ::testing::Test {
protected:
    void share_temp(unsigned mode) { ASSERT_EQ(::chmod(temp_.path().c_str(), mode), 0); }
    fs::path private_folder() const { return temp_ / ("vantrel-" + std::to_string(::geteuid())); }

    // Standard error of what `work` does (the bridge log's echo included).
    template <typename Work>
    std::string stderr_of(Work work) {
        ::testing::internal::CaptureStderr();
        work();
        return ::testing::internal::GetCapturedStderr();
    }

    testing::TempFolder temp_{"qv-log-temp"};
    testing::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
    testing::ScopedEnv bridge_env_{"QV_BRIDGE_LOG", std::nullopt};
    testing::ScopedEnv sidecar_env_{"QV_SIDECAR_LOG", std::nullopt};
};

// In a temporary folder that others may write in (sticky like /tmp, or merely open to them), the
// logs go to a folder of the user's own inside it; in one of the user's alone, straight into it.
TEST_F(LogFilesTest, DefaultLogsLiveInAFolderOnlyTheUserMayEnter) {
    struct Case {
        unsigned temp_mode;
        bool private_folder;
    };
    for (const Case c : {Case{01777, true}, Case{0777, true}, Case{0700, false}}) {
        share_temp(c.temp_mode);
        const fs::path folder = c.private_folder ? private_folder() : temp_.path();
        EXPECT_EQ(bridge_log_path(), folder / "vantrel-bridge.log") << std::oct << c.temp_mode;
        EXPECT_EQ(sidecar_log_path(), folder / "vantrel-sidecar.log") << std::oct << c.temp_mode;
        bridge_log("into the default place");
        EXPECT_NE(read_file(folder / "vantrel-bridge.log").find(" into the default place\n"), std::string::npos);
        EXPECT_EQ(mode_of(folder / "vantrel-bridge.log"), 0600u);
        if (c.private_folder) {
            EXPECT_EQ(mode_of(folder), 0700u);
        }
        ASSERT_TRUE(open_sidecar_log());
        EXPECT_TRUE(fs::is_regular_file(folder / "vantrel-sidecar.log"));
        fs::remove_all(private_folder());
        fs::remove(temp_ / "vantrel-bridge.log");
        fs::remove(temp_ / "vantrel-sidecar.log");
    }
}

// Someone who makes the user's folder first (as a link, or as a folder of their own) gets no
// line: the log is lost, and that is said once on standard error.
TEST_F(LogFilesTest, APlantedPrivateFolderIsNeverWrittenInto) {
    share_temp(01777);
    testing::TempFolder elsewhere("qv-log-elsewhere");
    fs::create_directory_symlink(elsewhere.path(), private_folder());
    const std::string said = stderr_of([] {
        bridge_log("one");
        bridge_log("two");
        EXPECT_FALSE(open_sidecar_log());
    });
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(count(said, "log: cannot write the bridge log in " + private_folder().string() + ": "), 1u) << said;
    EXPECT_EQ(count(said, "log: cannot write the sidecar log in "), 1u) << said;

    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    fs::remove(private_folder());
    fs::create_directory(private_folder());
    ASSERT_EQ(::chown(private_folder().c_str(), OTHER_USER, OTHER_USER), 0);
    ASSERT_EQ(::chmod(private_folder().c_str(), 0777), 0);
    const std::string refused = stderr_of([] { bridge_log("three"); });
    EXPECT_TRUE(fs::is_empty(private_folder()));
    EXPECT_NE(refused.find(private_folder().string() + ": it belongs to another user — its lines are lost"),
              std::string::npos)
        << refused;
    fs::remove(private_folder());
}

// A log file that another user made where the user's log goes is not appended to (its maker
// would read the lines, or feed lines into the log that the program hands out): the lines go to
// the default place, and the refusal is said once.
TEST_F(LogFilesTest, AnotherUsersFileIsNotALogOfOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    share_temp(01777);
    testing::TempFolder shared("qv-log-shared");
    const fs::path theirs = shared / "bridge.log";
    const fs::path their_sidecar = shared / "sidecar.log";
    for (const auto& planted : {theirs, their_sidecar}) {
        std::ofstream(planted) << "planted\n";
        ASSERT_EQ(::chown(planted.c_str(), OTHER_USER, OTHER_USER), 0);
        ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    }
    bridge_env_.set(theirs.string());
    sidecar_env_.set(their_sidecar.string());

    EXPECT_EQ(bridge_log_path(), private_folder() / "vantrel-bridge.log");
    EXPECT_EQ(sidecar_log_path(), private_folder() / "vantrel-sidecar.log");
    const std::string said = stderr_of([] {
        bridge_log("granted /home/me/secret-project");
        bridge_log("again");
        ASSERT_TRUE(open_sidecar_log());
    });
    EXPECT_EQ(read_file(theirs), "planted\n");
    EXPECT_EQ(read_file(their_sidecar), "planted\n");
    EXPECT_NE(read_file(private_folder() / "vantrel-bridge.log").find(" granted /home/me/secret-project\n"),
              std::string::npos);
    EXPECT_EQ(count(said, "log: not writing the bridge log to " + theirs.string() +
                              ": it belongs to another user — it goes to " +
                              (private_folder() / "vantrel-bridge.log").string() + " instead"),
              1u)
        << said;
    EXPECT_EQ(count(said, "log: not writing the sidecar log to "), 1u) << said;
}

TEST_F(LogFilesTest, ALogThatCannotBeWrittenIsSaidOnce) {
    const fs::path missing = temp_ / "missing" / "bridge.log";
    bridge_env_.set(missing.string());
    const std::string said = stderr_of([] {
        bridge_log("lost");
        bridge_log("lost too");
    });
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    EXPECT_EQ(count(said, "[bridge] lost"), 2u) << said;
    EXPECT_EQ(count(said, "log: cannot write the bridge log " + missing.string() + ": No such file or directory"), 1u)
        << said;
}

}  // namespace
}  // namespace vantrel
