/*
 * Tests the give-up flow against a fake environment, whose calls() lists what the flow asked of it
 * as text lines, and against a capture of the bridge log's "local: " lines. Each test builds a
 * Flow that holds the fake, the restarts made and the result a restart returns. handle() runs on
 * the test thread, or on a second thread when a Gate holds the save or the question open. That
 * lets a second give-up or the exit wait run while the first is parked there. Each run must leave
 * the slot empty, even one ended by an exception.
 */
#include "local/give_up_flow.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/test_files.h"
#include "testing/test_lifecycle_env.h"

namespace vantrel {
namespace {

using testing::BridgeLogCapture;
using testing::FakeLifecycleEnv;
using testing::Gate;

// The sidecar request carries a last exit text and 5 restarts. The database request has no last
// exit, so its body skips that line and its follow-up shows "exit=-".
const GiveUpRequest SIDECAR{"sidecar", "the sidecar exited 6 times in a row", "exit code: 4", 5};
const GiveUpRequest DATABASE{"db", "postgres exited 6 times in a row", std::nullopt, 5};
// Used as the saved incident's path when the body test builds the expected text.
const std::string REPORT = "/data/Vantrel/incidents/20260923T101500Z.json";

// restart_all appends "all" and returns restart_result. A default-constructed std::expected<void,
// std::string> holds a value, so a restart succeeds unless a case sets an error. No lifecycle_busy
// is passed, so the report's status is built as never busy.
struct Flow {
    FakeLifecycleEnv env;
    std::vector<std::string> restarts;
    std::expected<void, std::string> restart_result;
    // flow is declared after env, restarts and restart_result, so all three exist when it takes
    // env by reference and when the lambda uses them through this.
    GiveUpFlow flow{env, [this] {
                        restarts.push_back("all");
                        return restart_result;
                    }};
};

// The headline names the component through component_label. The reason and the last exit each end
// with a period, then comes the report path or the save error, then what the two buttons do.
TEST(GiveUpBody, NamesTheChildTheWhyTheLastExitAndTheReport) {
    EXPECT_EQ(give_up_body(SIDECAR, SavedIncident{"x", REPORT}),
              "Vantrel stopped restarting its local backend (sidecar).\n\n"
              "Why: the sidecar exited 6 times in a row.\nLast exit: exit code: 4.\n\n"
              "An error report was saved on this computer:\n" + REPORT + "\nNothing has been sent.\n\n"
              "Restart local services: stop and start the local database and backend again.\n"
              "Review report: open the Vantrel window to read the report and choose whether to send it.");
    // Without a last exit, "Why" is followed by a blank line at once; a failed save says why.
    EXPECT_EQ(give_up_body(DATABASE, std::unexpected(std::string("cannot write x: No space left on device"))),
              "Vantrel stopped restarting its local database.\n\n"
              "Why: postgres exited 6 times in a row.\n\n"
              "The error report could NOT be saved: cannot write x: No space left on device\n\n"
              "Restart local services: stop and start the local database and backend again.\n"
              "Review report: open the Vantrel window to read the report and choose whether to send it.");
}

TEST(GiveUpFlow, EachAnswerDoesItsOwnThingAndEmptiesTheSlot) {
    // A failed restart adds only an error dialog carrying the restart's error text, and the
    // answer's log line is the same as for a restart that works. Review report hands the saved
    // report's id to review_report.
    struct Case {
        GiveUpChoice choice;
        bool restart_fails;
        std::vector<std::string> after_ask;  // the calls after the question
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {GiveUpChoice::RestartLocalServices, false, {}, "local: the user chose Restart local services"},
        {GiveUpChoice::RestartLocalServices, true,
         {"show_error_dialog Vantrel could not restart local services: postgres pid 9 is STILL RUNNING"},
         "local: the user chose Restart local services"},
        {GiveUpChoice::ReviewReport, false, {"review_report 20260923T101500Z"}, "local: the user chose Review report"},
        {GiveUpChoice::Dismissed, false, {}, "local: the give-up dialog was dismissed"},
    };
    for (const auto& c : cases) {
        // The choice's numeric value marks which table row a failure belongs to.
        SCOPED_TRACE(static_cast<int>(c.choice));
        BridgeLogCapture log("give-up-answer");
        Flow f;
        f.env.choice = c.choice;
        if (c.restart_fails) f.restart_result = std::unexpected(std::string("postgres pid 9 is STILL RUNNING"));
        f.flow.handle(SIDECAR);

        // The save always comes before the question, and only the row's after_ask calls follow it.
        std::vector<std::string> calls = {
            "save_incident sidecar (the sidecar exited 6 times in a row) exit=exit code: 4 restarts=5 version=1.4.2 "
            "status={\"localDb\":\"down\"}",
            "ask_give_up_choice"};
        calls.insert(calls.end(), c.after_ask.begin(), c.after_ask.end());
        EXPECT_EQ(f.env.calls(), calls);
        // Only Restart local services calls restart_all, once, whether it fails or not.
        EXPECT_EQ(f.restarts.size(), c.choice == GiveUpChoice::RestartLocalServices ? 1u : 0u);
        EXPECT_EQ(log.messages_starting_with("local: "), (std::vector<std::string>{
                                        "local: local backend (sidecar) supervision GAVE UP — asking a human",
                                        c.last_line}));
        // Exactly one question body, equal to the one give_up_body builds from the same request
        // and the fake's saved result.
        EXPECT_EQ(f.env.bodies(), std::vector<std::string>{give_up_body(SIDECAR, f.env.saved)});
        EXPECT_EQ(f.flow.open_dialog(), std::nullopt);
    }
}

// A failed save still leads to the question. Its error is logged before the GAVE UP line, and the
// body says why it failed. Review report gets "null" because there is no id to pass.
TEST(GiveUpFlow, AReportThatCannotBeSavedStillAsksAndReviewCarriesNoId) {
    BridgeLogCapture log("give-up-unsaved");
    Flow f;
    f.env.saved = std::unexpected(std::string("no per-user app-data directory for incident reports"));
    // The health reply fails, so no sidecar version can be read and the save line shows "-".
    f.env.health = {std::unexpected(std::string("Connection refused"))};
    f.env.choice = GiveUpChoice::ReviewReport;
    f.flow.handle(DATABASE);

    auto calls = f.env.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].find(" version=- ") != std::string::npos) << calls[0];  // the sidecar did not answer
    EXPECT_EQ(calls[2], "review_report null");
    EXPECT_NE(f.env.bodies().at(0).find("The error report could NOT be saved: no per-user app-data directory"),
              std::string::npos);
    EXPECT_EQ(log.messages_starting_with("local: "), (std::vector<std::string>{
                                    "local: could not write the incident report: no per-user app-data directory for "
                                    "incident reports",
                                    "local: local database supervision GAVE UP — asking a human",
                                    "local: the user chose Review report"}));
    EXPECT_EQ(f.flow.open_dialog(), std::nullopt);
}

// A give-up that arrives while the question is up, or while its report is still being written:
// no second question; the first case lands in the open report, the second only in the log.
TEST(GiveUpFlow, AGiveUpDuringAnOpenQuestionIsFoldedIntoIt) {
    struct Case {
        // during_save parks the first give-up inside its save, where the slot is open without an
        // id. Otherwise it parks inside the question, where the slot holds the id.
        bool during_save;
        bool append_fails;
        std::string note;
    };
    const std::vector<Case> cases = {
        {false, false, "appended to the open incident 20260923T101500Z"},
        {false, true, "could NOT be appended to incident 20260923T101500Z (cannot write x: Read-only file system)"},
        {true, false, "the open dialog's report is still being written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        BridgeLogCapture log("give-up-fold");
        Flow f;
        Gate gate;
        (c.during_save ? f.env.hold_save : f.env.hold_ask) = &gate;
        // A failed append changes only the log note. The append call is still recorded, so the
        // appended check below expects it in both question cases.
        if (c.append_fails) f.env.appended = std::unexpected(std::string("cannot write x: Read-only file system"));
        std::thread first([&] { f.flow.handle(SIDECAR); });
        // Returns once the first thread is parked in the held step, so the slot check that follows
        // cannot race the flow's own update.
        gate.wait_entered();
        EXPECT_EQ(f.flow.open_dialog(),
                  c.during_save ? OpenDialog{} : OpenDialog{std::string("20260923T101500Z")});

        // Runs on the test thread and returns without blocking, because it folds instead of
        // asking. Were it to ask, it would wait behind the held gate and the test would hang.
        f.flow.handle(DATABASE);
        EXPECT_EQ(log.messages_starting_with("local: ").back(),
                  "local: local database supervision GAVE UP (postgres exited 6 times in a row) while a give-up "
                  "dialog is already open —                  no second dialog; " + c.note);
        gate.open();
        first.join();

        auto calls = f.env.calls();
        // Two give-ups, one question.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ask_give_up_choice"), 1);
        bool appended = std::count(calls.begin(), calls.end(),
                                   "append_incident_followup 20260923T101500Z db (postgres exited 6 times in a row) "
                                   "exit=- restarts=5") == 1;
        // The follow-up is written only when the slot already has an id. During the save it is
        // only logged.
        EXPECT_EQ(appended, !c.during_save);
        // The slot empties only when the first give-up ends, not when the fold ends.
        EXPECT_EQ(f.flow.open_dialog(), std::nullopt);
    }
}

// The exit step waits while the question waits for its answer (closing the window gives it
// one), so the flow logs the answer before the process ends; without an answer it waits no
// longer than its limit, and with no question up not at all.
TEST(GiveUpFlow, TheExitWaitsForTheOpenQuestionsAnswer) {
    BridgeLogCapture log("give-up-exit");
    Flow f;
    // An hour's limit shows that, with no question up, the wait does not run to its limit.
    f.flow.wait_until_answered(std::chrono::hours(1));  // no question up: returns at once

    Gate question;
    f.env.hold_ask = &question;
    std::thread flow([&] { f.flow.handle(SIDECAR); });
    question.wait_entered();
    // The question is still waiting, so this returns after its 50 ms limit and no answer has been
    // logged yet.
    f.flow.wait_until_answered(std::chrono::milliseconds(50));
    EXPECT_EQ(log.messages_starting_with("local: ").back(), "local: local backend (sidecar) supervision GAVE UP — asking a human");

    question.open();  // the window closed: the question is answered as dismissed
    // Returns only after the flow has taken the answer and logged it, so the dismissal is already
    // the last line when checked, before the join.
    f.flow.wait_until_answered(std::chrono::hours(1));
    EXPECT_EQ(log.messages_starting_with("local: ").back(), "local: the give-up dialog was dismissed");
    flow.join();
}

// The first question is closed and the slot emptied, so the second give-up saves its own report
// and asks again instead of folding.
TEST(GiveUpFlow, TheNextGiveUpAfterAClosedQuestionAsksAgain) {
    BridgeLogCapture log("give-up-again");
    Flow f;
    f.flow.handle(SIDECAR);
    f.flow.handle(DATABASE);
    auto calls = f.env.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ask_give_up_choice"), 2);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("save_incident"); }), 2);
}

TEST(GiveUpFlow, AFailureInsideTheFlowStillEmptiesTheSlot) {
    BridgeLogCapture log("give-up-throws");
    Flow f;
    // The exception leaves handle() through the test thread. The slot must still be emptied, or
    // every later give-up would fold into a question no one sees.
    f.env.on_ask = [] { throw std::runtime_error("dialog thread lost"); };
    EXPECT_THROW(f.flow.handle(SIDECAR), std::runtime_error);
    EXPECT_EQ(f.flow.open_dialog(), std::nullopt);
    // Cleared so the second run can ask and answer normally.
    f.env.on_ask = nullptr;
    f.flow.handle(SIDECAR);  // a new question, not a fold into a dead one
    auto calls = f.env.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ask_give_up_choice"), 2);
}

TEST(GiveUpFlow, TheSidecarVersionIsTakenOnlyWhenItIsText) {
    BridgeLogCapture log("give-up-version");
    Flow f;
    // A numeric version in the health reply is not used: the save line shows "-".
    f.env.health = {nlohmann::json{{"version", 3}}};
    f.flow.handle(SIDECAR);
    EXPECT_NE(f.env.calls().at(0).find(" version=- "), std::string::npos) << f.env.calls().at(0);
}

}  // namespace
}  // namespace vantrel
