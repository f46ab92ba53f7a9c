/*
 * Checks that a saved report holds the three log tails and filtered texts, and that a follow-up's
 * texts are filtered too. The fixture points the app-data folder and the sidecar log at a
 * temporary folder through environment variables, and captures the bridge log. The report and the
 * logs it reads are then all under the test's control.
 */
#include "local/incident_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "local/redaction.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class IncidentCaptureTest : public ::testing::Test {
protected:

    void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // Declared before root_ and the two environment guards, which are built from its path. Members
    // are initialised in declaration order.
    testing::TempFolder folder_{"qv-capture"};
    fs::path root_ = folder_.path();
    testing::ScopedEnv app_data_{"LOCALAPPDATA", root_.string()};
    testing::ScopedEnv sidecar_log_{"QV_SIDECAR_LOG", (root_ / "sidecar.log").string()};
    testing::BridgeLogCapture bridge_log_{"qv-capture-bridge"};
};

TEST_F(IncidentCaptureTest, ReportHoldsRedactedTailsAndTexts) {
    // The expected tails leave out the lines that carry a token or a connection URL, and keep the
    // others in their order.
    write(bridge_log_.path(), "1 bridge up\n2 auth 401: token verify failed\n");
    write(root_ / "sidecar.log", "listening\nDATABASE_URL=postgres://app:pw@127.0.0.1/db\nserving\n");
    write(root_ / "qv_pg.log", "LOG:  database system is ready\n");
    const json health = {
        {"sidecar", {{"status", "down"}, {"reason", "exited with code 1"}, {"detail", "Bearer abc rejected"}}},
        {"localDbMsg", "the database answers"},
    };
    auto saved = save_redacted_incident("sidecar", "gave up after 5 restarts: bad password",
                                        std::string("exit code 1"), 5, health, std::string("2.0.1"),
                                        root_ / "qv_pg.log", [] { return 0; });
    ASSERT_TRUE(saved) << saved.error();

    const json report = json::parse(testing::read_file(saved->path));
    // The reason, the health's detail and the follow-up's last exit are replaced whole by
    // REDACTED. "exit code 1" and the other health texts pass unchanged, since each text is
    // filtered on its own.
    EXPECT_EQ(report.at("reason"), REDACTED);
    EXPECT_EQ(report.at("lastExit"), "exit code 1");
    EXPECT_EQ(report.at("health"), (json{
                                       {"sidecar",
                                        {{"status", "down"}, {"reason", "exited with code 1"}, {"detail", REDACTED}}},
                                       {"localDbMsg", "the database answers"},
                                   }));
    EXPECT_EQ(report.at("versions").at("sidecar"), "2.0.1");
    EXPECT_EQ(report.at("logs").at("bridge"), json::array({"1 bridge up"}));
    EXPECT_EQ(report.at("logs").at("sidecar"), json::array({"listening", "serving"}));
    EXPECT_EQ(report.at("logs").at("pg"), json::array({"LOG:  database system is ready"}));

    ASSERT_TRUE(append_redacted_followup(saved->id, "db", "db gave up", std::string("token expired"), 5));
    const json followup = json::parse(testing::read_file(saved->path)).at("followUps").at(0);
    EXPECT_EQ(followup.at("reason"), "db gave up");
    EXPECT_EQ(followup.at("lastExit"), REDACTED);
}

// With no PostgreSQL log path, every optional absent and zero restarts, the save still succeeds
// and the pg tail is an empty array.
TEST_F(IncidentCaptureTest, NoPostgresLogWithoutADataFolder) {
    auto saved = save_redacted_incident("db", "r", std::nullopt, 0, json::object(), std::nullopt, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(json::parse(testing::read_file(saved->path)).at("logs").at("pg"), json::array());
}

}  // namespace
}  // namespace vantrel
