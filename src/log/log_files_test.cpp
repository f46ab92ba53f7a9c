#include "log/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

// What reading the log gives: its path and its bytes, or the error's text.
struct ReadBack {
    fs::path path;
    std::string bytes;
};

ReadBack read_back(LogName log) {
    auto reading = open_log_for_reading(log);
    if (!reading.file) return {reading.path, "error: " + file_error_text(reading.file.error())};
    std::string bytes(4096, '\0');
    auto got = reading.file->read_at(0, bytes);
    bytes.resize(got ? *got : 0);
    return {reading.path, bytes};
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
    // The user's own folders, where the logs go when someone else took the private folder.
    testing::TempFolder own_{"qv-log-own"};
    testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (own_ / "runtime").string()};
    testing::ScopedEnv state_env_{"XDG_STATE_HOME", (own_ / "state").string()};
    testing::ScopedEnv home_env_{"HOME", (own_ / "home").string()};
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
        {
            LogFile sidecar = open_sidecar_log();
            ASSERT_TRUE(sidecar);
            std::fputs("sidecar line\n", sidecar.get());
        }
        const ReadBack read = read_back(LogName::Sidecar);
        EXPECT_EQ(read.path, folder / "vantrel-sidecar.log");
        EXPECT_EQ(read.bytes, "sidecar line\n");
        fs::remove_all(private_folder());
        fs::remove(temp_ / "vantrel-bridge.log");
        fs::remove(temp_ / "vantrel-sidecar.log");
    }
}

// Someone who makes the user's folder first (a link to another folder, or a folder of their own
// holding a link to a private file of the user) gets no line and hands out none: the logs are
// written and read in a folder of the user's runtime folder, else of the state folder, every path
// given names it, and that is said once. Only without either are the lines lost.
TEST_F(LogFilesTest, APlantedPrivateFolderIsPassedOverForOneNoOneElseCanTake) {
    share_temp(01777);
    const fs::path runtime = own_ / "runtime" / "vantrel", state = own_ / "state" / "vantrel";
    fs::create_directory(own_ / "runtime");
    testing::TempFolder elsewhere("qv-log-elsewhere");
    const fs::path secret = elsewhere / "vantrel-sidecar.log";
    std::ofstream(secret) << "a private line of the user\n";

    struct Plant {
        const char* name;
        const char* reason;  // as said
        std::function<void()> make;
    };
    const Plant plants[] = {
        {"a link to another folder", "it is a link",
         [&] { fs::create_directory_symlink(elsewhere.path(), private_folder()); }},
        {"another user's folder with a link to a private file", "it belongs to another user",
         [&] {
             fs::create_directory(private_folder());
             fs::create_symlink(secret, private_folder() / "vantrel-sidecar.log");
             ASSERT_EQ(::lchown((private_folder() / "vantrel-sidecar.log").c_str(), OTHER_USER, OTHER_USER), 0);
             ASSERT_EQ(::chown(private_folder().c_str(), OTHER_USER, OTHER_USER), 0);
         }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        if (std::string_view(plant.name).starts_with("another") && ::geteuid() != 0) {
            std::cout << "skipped: a folder of another user needs root to make\n";
            continue;
        }
        plant.make();
        for (const fs::path& fallback : {runtime, state}) {
            if (fallback == state) runtime_env_.set(std::nullopt);
            const std::string said = stderr_of([] {
                bridge_log("one");
                bridge_log("two");
                LogFile sidecar = open_sidecar_log();
                ASSERT_TRUE(sidecar);
                std::fputs("our own line\n", sidecar.get());
            });
            EXPECT_EQ(bridge_log_path(), fallback / "vantrel-bridge.log");
            EXPECT_EQ(sidecar_log_path(), fallback / "vantrel-sidecar.log");
            EXPECT_EQ(mode_of(fallback), 0700u);
            EXPECT_NE(read_file(fallback / "vantrel-bridge.log").find(" two\n"), std::string::npos);
            const ReadBack read = read_back(LogName::Sidecar);
            EXPECT_EQ(read.path, fallback / "vantrel-sidecar.log");
            EXPECT_EQ(read.bytes, "our own line\n");
            EXPECT_EQ(read_file(secret), "a private line of the user\n");
            EXPECT_EQ(count(said, "log: not writing the bridge log in " + private_folder().string() + ": " +
                                      plant.reason + " — it goes to "),
                      1u)
                << said;
            EXPECT_EQ(count(said, " — it goes to " + (fallback / "vantrel-bridge.log").string() + " instead"), 1u)
                << said;
            EXPECT_EQ(count(said, "log: not writing the sidecar log in "), 1u) << said;
        }
        // Neither a runtime folder nor a state folder to be had.
        state_env_.set(std::nullopt);
        home_env_.set(std::nullopt);
        const std::string lost = stderr_of([] {
            bridge_log("lost");
            bridge_log("lost too");
        });
        EXPECT_EQ(count(lost, "log: cannot write the bridge log in " + private_folder().string() + ": "), 1u) << lost;
        EXPECT_NE(lost.find(" — its lines are lost"), std::string::npos) << lost;
        EXPECT_TRUE(read_back(LogName::Sidecar).bytes.starts_with("error: ")) << read_back(LogName::Sidecar).bytes;

        runtime_env_.set((own_ / "runtime").string());
        state_env_.set((own_ / "state").string());
        home_env_.set((own_ / "home").string());
        fs::remove_all(private_folder());
        fs::remove_all(runtime);
        fs::remove_all(state);
    }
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
    // Nor is it read as the log.
    const ReadBack read = read_back(LogName::Sidecar);
    EXPECT_EQ(read.path, private_folder() / "vantrel-sidecar.log");
    EXPECT_EQ(read.bytes, "");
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
