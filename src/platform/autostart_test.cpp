#include "platform/autostart.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(XdgAutostart, EnableWritesAnEntryThatStartsThisProgram) {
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
    EXPECT_THAT(text, ::testing::HasSubstr("\nExec=" + *desktop_exec_value(fs::read_symlink("/proc/self/exe").string()) + "\n"));
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));
    // Nothing but the entry is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(config / "autostart"), fs::directory_iterator()), 1);

    // The user hid it in the desktop's settings.
    std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(service->is_enabled(), false);

    ASSERT_TRUE(service->disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(service->disable()) << "no entry is no error";

    // Something the service cannot read stands where the entry belongs.
    fs::create_directories(entry);
    EXPECT_FALSE(service->is_enabled());
    fs::remove_all(config);

    config_env.set(std::nullopt);
    testing::ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_FALSE(service->is_enabled());
    EXPECT_FALSE(service->enable());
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
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.value) << c.program;
    EXPECT_FALSE(desktop_exec_value("/o/line\nbreak"));
}

}  // namespace
}  // namespace vantrel
