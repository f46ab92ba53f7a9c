/*
 * Exercises incident storage against a temporary root set as LOCALAPPDATA, with the bridge log
 * captured, so every path is expected under root_/Vantrel/incidents. The tests cover the exact
 * bytes of a saved report, id counting within one second, refusal of bad ids before any disk
 * access, the sent marker and read form, follow-ups, damaged or odd report files, and the
 * listing's name filter, order and limit of 20.
 */
#include "incident/incident_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "incident/incident_files.h"
#include "platform/file_publish.h"
#include "testing/test_files.h"
#include "text/utc_time.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;

// 2024-02-29T13:14:15Z
constexpr std::int64_t LEAP_DAY = 1709212455;

// Returns the same second on every call, so repeated saves in one test collide on the stamp on
// purpose.
UnixClock fixed_clock(std::int64_t seconds) {
    return [seconds] { return seconds; };
}

class IncidentTest : public ::testing::Test {
protected:

    // The folder the tests expect incident_folder to resolve to under the LOCALAPPDATA set below.
    // It is used both for comparisons and for planting files by hand.
    fs::path folder() const { return root_ / "Vantrel" / "incidents"; }

    // A failed save is recorded as a test failure, and an empty SavedIncident is returned so that
    // later checks fail rather than crash.
    SavedIncident save(const UnixClock& clock, std::string_view component = "sidecar") {
        auto saved = save_incident(component, "the sidecar exited 6 times", std::string("exit code 3"), 5,
                                   json{{"localDb", "down"}}, std::nullopt, IncidentLogTails{}, clock);
        EXPECT_TRUE(saved) << saved.error();
        return saved.value_or(SavedIncident{});
    }

    // Writes raw bytes under any name, bypassing publish_file, to plant damaged, foreign or oddly
    // named files.
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(folder());
        std::ofstream(folder() / name, std::ios::binary) << bytes;
    }

    // Uses at("id").get<std::string>(), which throws on a summary whose id is null. It is used
    // only where every listed report holds a text id.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& summary : list_incidents()) ids.push_back(summary.at("id").get<std::string>());
        return ids;
    }

    // The members are initialised in declaration order, and that order matters: root_ is built
    // from folder_, and app_data_ reads root_.
    testing::TempFolder folder_{"qv-incidents"};
    fs::path root_ = folder_ / "local";  // absent until something is written
    testing::ScopedEnv app_data_{"LOCALAPPDATA", root_.string()};
    testing::BridgeLogCapture log_{"qv-incidents-log"};
};

TEST_F(IncidentTest, SaveWritesTheIndentedReport) {
    // The pg tail is empty, which must still be written as "pg": [].
    IncidentLogTails logs{{"bridge one", "bridge \"two\""}, {"sidecar"}, {}};
    const json health = {{"sidecar", {{"status", "down"}, {"pid", nullptr}}}, {"incidents", json::array()}};
    auto saved = save_incident("db", "the database exited 6 times", std::nullopt, 5, health, std::string("1.4.0"),
                               logs, fixed_clock(LEAP_DAY));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->id, "20240229T131415Z");
    EXPECT_EQ(saved->path, folder() / "20240229T131415Z.json");
    // Keys are expected in byte order at every level. Inside health.sidecar, "pid" comes before
    // "status" although it is given second. The text ends at the closing brace with no line break.
    EXPECT_EQ(read_file(saved->path),
              "{\n"
              "  \"component\": \"db\",\n"
              "  \"createdAt\": \"2024-02-29T13:14:15Z\",\n"
              "  \"health\": {\n"
              "    \"incidents\": [],\n"
              "    \"sidecar\": {\n"
              "      \"pid\": null,\n"
              "      \"status\": \"down\"\n"
              "    }\n"
              "  },\n"
              "  \"id\": \"20240229T131415Z\",\n"
              "  \"lastExit\": null,\n"
              "  \"logs\": {\n"
              "    \"bridge\": [\n"
              "      \"bridge one\",\n"
              "      \"bridge \\\"two\\\"\"\n"
              "    ],\n"
              "    \"pg\": [],\n"
              "    \"sidecar\": [\n"
              "      \"sidecar\"\n"
              "    ]\n"
              "  },\n"
              "  \"os\": \"linux x86_64\",\n"
              "  \"reason\": \"the database exited 6 times\",\n"
              "  \"restarts\": 5,\n"
              "  \"schema\": 1,\n"
              "  \"versions\": {\n"
              "    \"bridge\": \"0.9.229\",\n"
              "    \"sidecar\": \"1.4.0\"\n"
              "  }\n"
              "}");
    // The log line uses the same path text as the returned path.
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"incident: report written to " + saved->path.string()});
    // Only the report is left in the folder: the temporary file was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(IncidentTest, IdsWithinOneSecondCountUpAndListNewestFirst) {
    const auto clock = fixed_clock(LEAP_DAY);
    // Three saves in the same second take counters 0, 1 and 2.
    EXPECT_EQ(save(clock).id, "20240229T131415Z");
    EXPECT_EQ(save(clock).id, "20240229T131415Z-1");
    EXPECT_EQ(save(clock).id, "20240229T131415Z-2");
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"20240229T131415Z-2", "20240229T131415Z-1", "20240229T131415Z"}));

    // Eight more saves take counters 3 to 10, for eleven reports in all.
    for (int i = 3; i <= 10; ++i) save(clock);
    std::vector<std::string> expected;
    // Byte order, not number order: "-10" falls between "-2" and "-1" because "-1" is its prefix.
    for (const char* counter : {"-9", "-8", "-7", "-6", "-5", "-4", "-3", "-2", "-10", "-1", ""})
        expected.push_back(std::string("20240229T131415Z") + counter);
    EXPECT_EQ(listed_ids(), expected);

    // A later second sorts before all of them.
    EXPECT_EQ(save(fixed_clock(LEAP_DAY + 1)).id, "20240229T131416Z");
    // The next second's stamp is greater in its fixed-width digits, so it leads the list.
    EXPECT_EQ(listed_ids().front(), "20240229T131416Z");
}

TEST_F(IncidentTest, ClockBeforeTheEpoch) {
    // The clock is set one day before the epoch. The expected id and createdAt are both the epoch
    // itself.
    const SavedIncident saved = save(fixed_clock(-86'400));
    EXPECT_EQ(saved.id, "19700101T000000Z");
    EXPECT_EQ(read_incident(saved.id).value().at("createdAt"), "1970-01-01T00:00:00Z");
}

TEST_F(IncidentTest, SaveFailures) {
    {
        // With this value no per-user data folder is found, so save, read and list all take their
        // no-folder paths.
        testing::ScopedEnv no_folder("LOCALAPPDATA", "\xFF");
        auto saved = save_incident("db", "r", std::nullopt, 0, json::object(), std::nullopt, {}, fixed_clock(0));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "no per-user app-data directory for incident reports");
        // "x" passes the id check, so the call reaches the folder lookup and fails there.
        EXPECT_EQ(read_incident("x").error(), "no per-user app-data directory for incident reports");
        EXPECT_EQ(list_incidents(), json::array());
    }
    fs::create_directories(root_);
    // A regular file where the Vantrel folder belongs makes create_folders fail. Only the
    // message's prefix and its OS error suffix are checked.
    std::ofstream(root_ / "Vantrel") << "a file where the folder belongs";
    auto saved = save_incident("db", "r", std::nullopt, 0, json::object(), std::nullopt, {}, fixed_clock(0));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("cannot create " + folder().string() + ": ")) << saved.error();
    EXPECT_TRUE(saved.error().ends_with("(os error 20)")) << saved.error();
}

TEST_F(IncidentTest, PublishingNeverReplacesAReportThatAppearedMeanwhile) {
    // Plants a foreign file at the exact name save_incident would choose for LEAP_DAY.
    put("20240229T131415Z.json", "a report written by someone else");
    // KeepExisting reports EEXIST, the error save_incident's loop treats as a taken name.
    auto kept = publish_file(folder() / "20240229T131415Z.json", "new", Publish::KeepExisting);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), EEXIST);
    EXPECT_EQ(read_file(folder() / "20240229T131415Z.json"), "a report written by someone else");
    // Its temporary file is gone again.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    ASSERT_TRUE(publish_file(folder() / "20240229T131415Z.json", "new", Publish::Replace));
    EXPECT_EQ(read_file(folder() / "20240229T131415Z.json"), "new");
    // exists_at finds the taken stamp, so the save moves on to counter 1.
    EXPECT_EQ(save(fixed_clock(LEAP_DAY)).id, "20240229T131415Z-1");
}

TEST_F(IncidentTest, IdsAreCheckedBeforeAnyFileIsTouched) {
    struct Case {
        std::string id;
        std::string quoted;
    };
    // Refused ids: too long (41 characters), empty, a dot, dot-dot, a slash, a backslash, quotes
    // with a line break, and a non-ASCII letter. The quoted form escapes backslash, quote and line
    // break.
    const Case refused[] = {
        {std::string(41, 'a'), "\"" + std::string(41, 'a') + "\""},
        {"", "\"\""},
        {"a.b", "\"a.b\""},
        {"..", "\"..\""},
        {"a/b", "\"a/b\""},
        {"a\\b", "\"a\\\\b\""},
        {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const Case& c : refused) {
        const std::string text = "not an incident id: " + c.quoted;
        EXPECT_EQ(incident_path(c.id).error(), text);
        EXPECT_EQ(read_incident(c.id).error(), text);
        EXPECT_EQ(append_incident_followup(c.id, "db", "r", std::nullopt, 1).error(), text);
        // 42 is a valid remote id, so the error must come from the id check.
        EXPECT_EQ(mark_incident_sent(c.id, 42).error(), text);
    }
    // The root was never created, so none of these calls touched the disk.
    EXPECT_FALSE(fs::exists(root_));

    // 40 characters is the longest id accepted.
    const std::string longest(40, 'Z');
    auto paths = incident_path(longest);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->report, folder() / (longest + ".json"));
    EXPECT_EQ(paths->marker, folder() / (longest + ".sent"));
}

TEST_F(IncidentTest, ReadFormAndSentMarker) {
    const SavedIncident saved = save(fixed_clock(LEAP_DAY));
    json report = read_incident(saved.id).value();
    EXPECT_EQ(report.at("path"), saved.path.string());
    // A fresh report has no marker, so the read form says not sent.
    EXPECT_EQ(report.at("sent"), false);
    EXPECT_EQ(report.at("sentInfo"), nullptr);
    EXPECT_EQ(report.at("lastExit"), "exit code 3");

    // The number 42 is stored as the text "42". The clock is 60 seconds later, giving sentAt
    // 13:15:15.
    auto marked = mark_incident_sent(saved.id, 42, fixed_clock(LEAP_DAY + 60));
    ASSERT_TRUE(marked) << marked.error();
    // The marker is compact one-line JSON with its keys in byte order.
    EXPECT_EQ(read_file(folder() / (saved.id + ".sent")), R"({"remoteId":"42","sentAt":"2024-02-29T13:15:15Z"})");
    EXPECT_EQ(marked->at("sent"), true);
    EXPECT_EQ(marked->at("sentInfo"), (json{{"remoteId", "42"}, {"sentAt", "2024-02-29T13:15:15Z"}}));
    EXPECT_EQ(log_.messages().back(), "incident: " + saved.id + " marked sent (remote id 42)");

    // Marking again replaces the marker.
    ASSERT_TRUE(mark_incident_sent(saved.id, "rep_7", fixed_clock(LEAP_DAY + 120)));
    EXPECT_EQ(read_incident(saved.id).value().at("sentInfo").at("remoteId"), "rep_7");
    // The clock going back in time is not checked, and 1.5 is kept as the text "1.5".
    ASSERT_TRUE(mark_incident_sent(saved.id, 1.5, fixed_clock(LEAP_DAY)));
    EXPECT_EQ(read_incident(saved.id).value().at("sentInfo").at("remoteId"), "1.5");

    // A marker that is not JSON does not count; one that holds the JSON null does.
    put(saved.id + ".sent", "sent!");
    report = read_incident(saved.id).value();
    EXPECT_EQ(report.at("sent"), false);
    EXPECT_EQ(report.at("sentInfo"), nullptr);
    // Whitespace around null still parses, so this marker counts as sent.
    put(saved.id + ".sent", " null ");
    EXPECT_EQ(read_incident(saved.id).value().at("sent"), true);

    // The three keys of the read form replace keys of those names in the file.
    put("X1.json", R"({"path": "elsewhere", "sent": "yes", "zeta": {"b": 1, "a": 2}})");
    report = read_incident("X1").value();
    // Keys nested in zeta come back in byte order too, as the dump below shows.
    EXPECT_EQ(report, (json{{"path", (folder() / "X1.json").string()},
                            {"sent", false},
                            {"sentInfo", nullptr},
                            {"zeta", {{"a", 2}, {"b", 1}}}}));
    EXPECT_EQ(report.dump(), R"({"path":")" + (folder() / "X1.json").string() +
                                 R"(","sent":false,"sentInfo":null,"zeta":{"a":2,"b":1}})");
}

TEST_F(IncidentTest, MarkRefusesBadRemoteIdsAndMissingReports) {
    const SavedIncident saved = save(fixed_clock(LEAP_DAY));
    const fs::path marker = folder() / (saved.id + ".sent");
    struct Case {
        json remote_id;
        const char* shown;
    };
    // Refused remote ids: the empty string, null, a boolean, objects and an array. Each is shown
    // in compact form in the error.
    const Case refused[] = {
        {"", R"("")"}, {nullptr, "null"}, {true, "true"}, {json::object(), "{}"}, {json{{"a", 1}}, R"({"a":1})"},
        {json::array({1}), "[1]"},
    };
    for (const Case& c : refused) {
        auto marked = mark_incident_sent(saved.id, c.remote_id);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error(), std::string("remoteId must be a non-empty string or a number, got ") + c.shown);
    }
    // The remote id is checked before the id.
    EXPECT_EQ(mark_incident_sent("bad.id", nullptr).error(), "remoteId must be a non-empty string or a number, got null");
    EXPECT_FALSE(fs::exists(marker));

    // A well-formed id with no report file is refused, and no marker is written.
    EXPECT_EQ(mark_incident_sent("20000101T000000Z", 42).error(), "incident 20000101T000000Z does not exist");
    EXPECT_FALSE(fs::exists(folder() / "20000101T000000Z.sent"));

    // A remote id with a line break cannot start a line of its own in the log.
    ASSERT_TRUE(mark_incident_sent(saved.id, "a\nforged line"));
    // The line break appears escaped inside quotes, keeping the log entry on one line.
    EXPECT_EQ(log_.messages().back(), "incident: " + saved.id + " marked sent (remote id \"a\\nforged line\")");
}

TEST_F(IncidentTest, FollowUpsAreAppendedOldestFirst) {
    // The report is saved with component "db" so the follow-ups can be told apart from it.
    const SavedIncident saved = save(fixed_clock(LEAP_DAY), "db");
    ASSERT_TRUE(append_incident_followup(saved.id, "sidecar", "gave up", std::string("code 9"), 5,
                                         fixed_clock(LEAP_DAY + 1)));
    ASSERT_TRUE(append_incident_followup(saved.id, "db", "again", std::nullopt, 6, fixed_clock(LEAP_DAY + 2)));
    const json report = read_incident(saved.id).value();
    // Entries appear in append order, one and two seconds after LEAP_DAY, each with its keys
    // sorted.
    EXPECT_EQ(report.at("followUps"), (json::array({
                                          {{"at", "2024-02-29T13:14:16Z"},
                                           {"component", "sidecar"},
                                           {"lastExit", "code 9"},
                                           {"reason", "gave up"},
                                           {"restarts", 5}},
                                          {{"at", "2024-02-29T13:14:17Z"},
                                           {"component", "db"},
                                           {"lastExit", nullptr},
                                           {"reason", "again"},
                                           {"restarts", 6}},
                                      })));
    // Follow-ups never change the report's own top-level fields.
    EXPECT_EQ(report.at("component"), "db");
    EXPECT_EQ(log_.messages().back(), "incident: db give-up appended to open incident " + saved.id);
    // The rewrite keeps the indented, key-sorted layout of a fresh save.
    EXPECT_TRUE(read_file(saved.path).starts_with("{\n  \"component\": \"db\",\n  \"createdAt\""));

    // A `followUps` that is not an array is replaced by a one-element array.
    put("F1.json", R"({"followUps": "text", "id": "F1"})");
    ASSERT_TRUE(append_incident_followup("F1", "db", "r", std::nullopt, 1, fixed_clock(0)));
    // The text value was dropped and replaced by an array holding only the new entry.
    EXPECT_EQ(read_incident("F1").value().at("followUps").size(), 1u);

    // The report is missing, so the read fails before the default clock is ever called.
    auto missing = append_incident_followup("F2", "db", "r", std::nullopt, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "incident F2: cannot read " + (folder() / "F2.json").string() +
                                   ": No such file or directory (os error 2)");
}

// Cut-off and odd report files: every operation answers, none stops the program.
TEST_F(IncidentTest, CutOffAndOddReportFiles) {
    const SavedIncident saved = save(fixed_clock(LEAP_DAY));
    const std::string whole = read_file(saved.path);
    // C1 is half a valid report, C2 is empty, and C3 is a valid object followed by extra text.
    put("C1.json", whole.substr(0, whole.size() / 2));
    put("C2.json", "");
    put("C3.json", "{} trailing");
    auto cut = read_incident("C1");
    ASSERT_FALSE(cut);
    // Only the prefix is checked, because the reported position depends on where the cut falls.
    EXPECT_TRUE(cut.error().starts_with("incident C1: bad JSON: EOF while parsing")) << cut.error();
    EXPECT_EQ(read_incident("C2").error(), "incident C2: bad JSON: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read_incident("C3").error(), "incident C3: bad JSON: trailing characters at line 1 column 4");
    EXPECT_FALSE(append_incident_followup("C1", "db", "r", std::nullopt, 1));
    // The append stops at the failed load, so the file is byte for byte unchanged.
    EXPECT_EQ(read_file(folder() / "C1.json"), whole.substr(0, whole.size() / 2));  // untouched

    // JSON null reads as an empty report; an append turns it into one with only `followUps`.
    put("N1.json", "null");
    // Null reads as an empty object plus the three keys of the read form.
    EXPECT_EQ(read_incident("N1").value(),
              (json{{"path", (folder() / "N1.json").string()}, {"sent", false}, {"sentInfo", nullptr}}));
    ASSERT_TRUE(append_incident_followup("N1", "db", "r", std::nullopt, 1, fixed_clock(0)));
    // After the append, the file holds exactly one key, followUps.
    EXPECT_EQ(json::parse(read_file(folder() / "N1.json")).size(), 1u);

    // Other JSON values are not reports.
    for (const char* odd : {"42", "\"text\"", "true", "[1, 2]"}) {
        put("O1.json", odd);
        EXPECT_EQ(read_incident("O1").error(), "incident O1: the report is not a JSON object") << odd;
        EXPECT_FALSE(append_incident_followup("O1", "db", "r", std::nullopt, 1)) << odd;
        EXPECT_EQ(read_file(folder() / "O1.json"), odd);
        // mark_incident_sent checks only that the file exists. It writes the marker, then fails
        // when read_incident refuses the report.
        EXPECT_FALSE(mark_incident_sent("O1", 7)) << odd;  // the marker stays written
    }
    EXPECT_TRUE(fs::exists(folder() / "O1.sent"));

    // The listing leaves out all but the readable ones.
    std::vector<std::string> listed;
    for (const auto& summary : list_incidents()) listed.push_back(fs::path(summary.at("path")).filename());
    // C1, C2, C3 and O1 are dropped. N1 comes first because 'N' sorts above '2' in byte order.
    EXPECT_EQ(listed, (std::vector<std::string>{"N1.json", saved.id + ".json"}));
}

TEST_F(IncidentTest, ListingFiltersNamesAndReadsTheIdInside) {
    const SavedIncident saved = save(fixed_clock(LEAP_DAY));
    const std::string report = read_file(saved.path);
    // Each name fails a filter: the upper-case extension, an empty id, 41 characters, a space, a
    // dot, a wrong extension, a non-UTF-8 byte, or the marker suffix.
    for (const std::string& name : std::vector<std::string>{"UPPER.JSON", ".json", std::string(41, 'a') + ".json", "bad id.json", "a.b.json",
                                   "notes.txt", std::string("bad\xFF") + ".json", "S1.sent"}) {
        put(name, report);
    }
    // A report whose file was renamed by hand is listed under its new name's place, with the id
    // inside it.
    put("Renamed-1.json", report);
    // This folder's name passes the filter, but read_incident fails on it, so it is dropped.
    fs::create_directories(folder() / "D1.json");  // the type plays no part; reading it fails

    const json listed = list_incidents();
    // Only Renamed-1 and the saved report remain. 'R' sorts above '2', so Renamed-1 comes first.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0], (json{{"component", "sidecar"},
                               {"createdAt", "2024-02-29T13:14:15Z"},
                               {"id", saved.id},
                               {"path", (folder() / "Renamed-1.json").string()},
                               {"reason", "the sidecar exited 6 times"},
                               {"sent", false}}));
    EXPECT_EQ(listed[1].at("path"), saved.path.string());

    // Missing keys are null in the summary.
    put("Z1.json", "{}");
    // Z1 sorts first of all. path and sent still come from the read form, and the other keys are
    // null.
    EXPECT_EQ(list_incidents()[0], (json{{"component", nullptr},
                                         {"createdAt", nullptr},
                                         {"id", nullptr},
                                         {"path", (folder() / "Z1.json").string()},
                                         {"reason", nullptr},
                                         {"sent", false}}));
}

TEST_F(IncidentTest, ListingTakesThe20GreatestIdsEvenWhenSomeCannotBeRead) {
    // 25 reports, one per second from LEAP_DAY to LEAP_DAY + 24.
    for (int i = 0; i < 25; ++i) save(fixed_clock(LEAP_DAY + i));
    EXPECT_EQ(list_incidents().size(), 20u);
    // The newest 20 run from +24 down to +5, so +5 is last.
    EXPECT_EQ(listed_ids().back(), basic_stamp(LEAP_DAY + 5));

    // Overwrites the newest report with text that cannot be parsed.
    put(basic_stamp(LEAP_DAY + 24) + ".json", "{cut");
    const std::vector<std::string> ids = listed_ids();
    // The newest report still takes a place among the 20 and is then dropped, so +4 is not pulled
    // in to fill it.
    EXPECT_EQ(ids.size(), 19u);  // the unreadable one still counts among the 20
    EXPECT_EQ(ids.front(), basic_stamp(LEAP_DAY + 23));
    EXPECT_EQ(ids.back(), basic_stamp(LEAP_DAY + 5));
    // Reports beyond the listing limit stay on disk and can still be read by id.
    EXPECT_TRUE(read_incident(basic_stamp(LEAP_DAY)));  // older reports stay readable by id
}

}  // namespace
}  // namespace vantrel
