/*
 * Tests how give-up answers map to choices, the fallback to standard error without a display, and,
 * under an Xvfb server, the real dialogs answered by simulated key presses. The Xvfb fixture skips
 * when the server cannot start. It drives each dialog with xdotool: find and focus the window by
 * title, type the keys, then wait until the window is gone so the next case cannot find the old
 * one. Each dialog runs in an async task because it blocks its caller until answered.
 */
#include "shell/message_dialogs.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_files.h"
#include "testing/xvfb.h"

namespace vantrel {
namespace {

TEST(GiveUpChoice, AnswersCountByTheirExactLabel) {
    struct Case {
        DialogAnswer answer;
        GiveUpChoice choice;
    } cases[] = {
        {DialogAnswer::custom("Review report"), GiveUpChoice::ReviewReport},
        {DialogAnswer::custom("Restart local services"), GiveUpChoice::RestartLocalServices},
        {DialogAnswer::ok(), GiveUpChoice::RestartLocalServices},
        {DialogAnswer::cancel(), GiveUpChoice::Dismissed},
        {DialogAnswer::custom("review report"), GiveUpChoice::Dismissed},
        {DialogAnswer::custom("Review report "), GiveUpChoice::Dismissed},
    };
    // Labels match byte for byte: a change of case or a trailing space counts as Dismissed.
    for (const auto& c : cases) EXPECT_EQ(give_up_choice_of(c.answer), c.choice) << c.answer.label;
}

TEST(MessageDialog, WithoutADisplayTheTextGoesToStandardErrorAndTheAnswerIsCancel) {
    testing::ScopedEnv no_x{"DISPLAY", std::nullopt};
    testing::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    ::testing::internal::CaptureStderr();
    auto answer = show_message_dialog(DialogLevel::Error, "Title", "Body", DialogButtons::custom("A", "B"));
    // The fallback writes "[dialog] " and the title on one line and the body on the next.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dialog] Title\nBody\n");
    EXPECT_EQ(answer, DialogAnswer::cancel());
}

// The dialogs on a real display, answered by key presses as a user would.
class DialogUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto started = testing::Xvfb::start()) xvfb_.emplace(std::move(*started));
        if (!xvfb_) GTEST_SKIP() << "Xvfb is needed for the dialog tests";
    }

    // Waits for the dialog with the title, focuses it and types the keys (through the X test
    // extension, as a keyboard would: the first key may close the dialog before the last).
    void answer_with(const std::string& title, std::vector<std::string> keys) {
        // --sync makes xdotool wait until the window appears, bounded here by 60 seconds.
        auto focused = run_process({{"xdotool", "search", "--sync", "--onlyvisible", "--name", title, "windowfocus",
                                     "--sync"}},
                                   std::chrono::seconds(60));
        ASSERT_TRUE(focused && focused->exit_code == 0) << (focused ? focused->err : focused.error());
        // A 150 ms delay between keys lets the dialog act on each key, such as moving focus with
        // Right, before the next arrives.
        ProcessSpec typing{{"xdotool", "key", "--delay", "150"}};
        typing.argv.insert(typing.argv.end(), keys.begin(), keys.end());
        auto typed = run_process(typing, std::chrono::seconds(60));
        ASSERT_TRUE(typed && typed->exit_code == 0) << (typed ? typed->err : typed.error());
    }

    // Waits until no window with the title is shown any more, so the next search cannot find it.
    void wait_gone(const std::string& title) {
        // Polls up to 300 times, 50 ms apart, so at least 15 seconds pass before the test fails.
        for (int i = 0; i < 300; ++i) {
            auto found = run_process({{"xdotool", "search", "--onlyvisible", "--name", title}}, std::chrono::seconds(10));
            if (found && found->out.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the dialog " << title << " stayed open";
    }

    std::optional<testing::Xvfb> xvfb_;
    // The memory backend keeps GSettings in memory, and NO_AT_BRIDGE keeps GTK from starting the
    // accessibility bridge during the test.
    testing::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "memory"};
    testing::ScopedEnv no_at_bridge_{"NO_AT_BRIDGE", "1"};
};

TEST_F(DialogUnderXvfb, EachButtonAndEscape) {
    struct Case {
        std::vector<std::string> keys;
        GiveUpChoice choice;
    } cases[] = {
        {{"Escape"}, GiveUpChoice::Dismissed},
        {{"Return"}, GiveUpChoice::RestartLocalServices},
        {{"Right", "Return"}, GiveUpChoice::ReviewReport},
    };
    // Escape closes the dialog (Dismissed), Return presses the first button (Restart local
    // services), and Right then Return presses Review report.
    for (const auto& c : cases) {
        // Started first, since the dialog blocks; answer_with then waits for it to appear.
        auto choice = std::async(std::launch::async, [] { return ask_give_up_choice("The local database stopped."); });
        answer_with("^Vantrel needs you$", c.keys);
        ASSERT_EQ(choice.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(choice.get(), c.choice) << c.keys.back();
        wait_gone("^Vantrel needs you$");
    }
    auto closed = std::async(std::launch::async, [] { show_already_running_dialog(); });
    // The titles are anchored patterns, so "^Vantrel$" does not match "Vantrel needs you".
    answer_with("^Vantrel$", {"Return"});
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel
