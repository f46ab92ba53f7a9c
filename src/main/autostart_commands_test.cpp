/*
 * Tests the start-at-login commands against FakeAutostart. Each fixture gets its own home folder
 * via HOME, with USERPROFILE unset, plus a captured bridge log. The cases cover an off/on cycle
 * across restarts, the marker path rules, markers left by other tools, a folder at the marker
 * name, an opt-out that cannot be written, and service failures.
 */
#include "main/autostart_commands.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_autostart.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeAutostart;

// A private home folder and bridge log for each test.
class AutostartTest : public ::testing::Test {
protected:
    // Leftovers from an earlier run are removed, so every test starts with no marker.
    AutostartTest() {
        fs::remove_all(home);
        fs::create_directories(home);
    }
    ~AutostartTest() override { fs::remove_all(home); }

    fs::path home = testing::per_test_path("autostart-home");
    fs::path marker = home / ".vantrel" / "autostart-off";
    // USERPROFILE is unset so HOME decides the marker path; tests call set() on these to walk
    // through the rules.
    testing::ScopedEnv no_profile{"USERPROFILE", std::nullopt};
    testing::ScopedEnv home_env{"HOME", home.string()};
    testing::BridgeLogCapture log{"autostart"};
    FakeAutostart service;
};

TEST_F(AutostartTest, TheUsersChoiceSurvivesTheNextStarts) {
    // Empty home and a fake that starts off, so reconcile registers; this produces the first
    // expected log line.
    reconcile_autostart(service);  // first start on a new machine
    EXPECT_TRUE(service.enabled);

    EXPECT_EQ(set_autostart(service, false), nlohmann::json(false));
    EXPECT_EQ(testing::read_file(marker), AUTOSTART_MARKER_TEXT);
    // Pins the marker text at 66 bytes, so any change to it shows up here.
    EXPECT_EQ(AUTOSTART_MARKER_TEXT.size(), 66u);
    // The marker is present now, so reconcile leaves the service off without calling enable.
    reconcile_autostart(service);
    EXPECT_FALSE(service.enabled);

    EXPECT_EQ(set_autostart(service, true), nlohmann::json(true));
    EXPECT_FALSE(fs::exists(marker));
    // The marker is gone after turning on, so a registration lost outside the window is restored
    // at the next start.
    service.enabled = false;  // removed outside the window
    reconcile_autostart(service);
    EXPECT_TRUE(service.enabled);

    // Exactly five lines, in order. Turning on emits no removal line, because a marker that is not
    // found is not logged.
    EXPECT_THAT(log.messages(),
                ElementsAre("autostart: registered to start at login — an agent session that begins while the app is "
                            "closed finds no Vantrel tools at all",
                            "autostart: set to false by the user",
                            "autostart: leaving it as it is (enabled=false, kept off by the file " + marker.string() +
                                ")",
                            "autostart: set to true by the user",
                            "autostart: registered to start at login — an agent session that begins while the app is "
                            "closed finds no Vantrel tools at all"));
}

TEST_F(AutostartTest, MarkerPathRules) {
    EXPECT_EQ(autostart_marker_path(), marker);
    // An empty USERPROFILE still takes precedence over HOME, giving a relative path.
    no_profile.set("");
    EXPECT_EQ(autostart_marker_path(), fs::path(".vantrel/autostart-off")) << "an empty USERPROFILE still counts";
    no_profile.set(std::nullopt);
    home_env.set(std::nullopt);
    EXPECT_EQ(autostart_marker_path(), std::nullopt);

    // Without a home the commands switch the registration, but the program never registers by itself.
    EXPECT_EQ(set_autostart(service, true), nlohmann::json(true));
    service.enabled = false;
    reconcile_autostart(service);
    // enables stays at the one call from set_autostart: with no path, reconcile counts the choice
    // as kept off and never calls enable.
    EXPECT_EQ(service.enables, 1);
    EXPECT_EQ(log.messages().back(), "autostart: leaving it as it is (enabled=false, kept off: neither USERPROFILE nor "
                                     "HOME is set, so no choice can be kept)");
}

// The marker may be one that `./dev run` left, not the user's choice: the line names the file
// that keeps start at login off and claims nothing of who made it.
TEST_F(AutostartTest, TheLineSaysWhatKeepsItOffWithoutClaimingTheUserDidIt) {
    fs::create_directories(marker.parent_path());
    // The marker's contents are never read; any file at the name keeps start at login off.
    std::ofstream(marker) << "start at login left off by ./dev run; ./dev run --autostart turns it on\n";
    reconcile_autostart(service);
    // When enabled, the line carries no reason, since the "kept off" text is built only for the
    // disabled case.
    service.enabled = true;  // registered by other means meanwhile
    reconcile_autostart(service);
    EXPECT_EQ(service.enables, 0);
    EXPECT_THAT(log.messages(),
                ElementsAre("autostart: leaving it as it is (enabled=false, kept off by the file " + marker.string() + ")",
                            "autostart: leaving it as it is (enabled=true)"));
}

TEST_F(AutostartTest, AnythingAtTheMarkerPathCountsAsTurnedOff) {
    // A folder at the marker's name counts as present, because its status can be looked up.
    fs::create_directories(marker);
    reconcile_autostart(service);
    EXPECT_EQ(service.enables, 0);
    // Turning it on cannot delete a folder: logged, and the command still succeeds.
    EXPECT_EQ(set_autostart(service, true), nlohmann::json(true));
    // Index 1 because the reconcile line comes first. The failed removal is logged before "set to
    // true", and the reply is still true.
    EXPECT_EQ(log.messages().at(1), "autostart: could not record the choice at " + marker.string() +
                                        " — Is a directory (os error 21)");
}

TEST_F(AutostartTest, AnUnrecordedOptOutIsReported) {
    // A file named .vantrel blocks creating the marker's folder.
    std::ofstream(home / ".vantrel") << "a file where the folder belongs";
    auto reply = set_autostart(service, false);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "start at login is off now, but the choice could not be recorded at " + marker.string() +
                                 " — Not a directory (os error 20); Vantrel will turn it on again at its next start");
    // The service was switched off anyway; only recording the choice failed.
    EXPECT_FALSE(service.enabled);
    // The failure line comes before "set to false" because the marker step runs before the final
    // log line.
    EXPECT_THAT(log.messages(), ElementsAre("autostart: could not record the choice at " + marker.string() +
                                                " — Not a directory (os error 20)",
                                            "autostart: set to false by the user"));
}

TEST_F(AutostartTest, ServiceFailures) {
    // With broken_switch the fake's enable and disable fail with "no registry". The command
    // answers that error, writes no marker and logs nothing.
    service.broken_switch = true;
    EXPECT_EQ(set_autostart(service, false), std::unexpected(std::string("no registry")));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(log.messages().empty());
    // No marker is present, so reconcile tries to enable, fails, and logs the service's error
    // text.
    reconcile_autostart(service);
    EXPECT_EQ(log.messages().back(), "autostart: could not register at login — no registry");

    service.broken_switch = false;
    service.broken_query = true;
    // A failed query makes the state unsupported, with the service's error as the reason.
    EXPECT_EQ(autostart_state(service), (nlohmann::json{{"enabled", false}, {"supported", false}, {"why", "cannot tell"}}));
    EXPECT_EQ(set_autostart(service, true), nlohmann::json(true)) << "the requested value when the read-back fails";
    service.broken_query = false;
    EXPECT_EQ(autostart_state(service), (nlohmann::json{{"enabled", true}, {"supported", true}}));
}

}  // namespace
}  // namespace vantrel
