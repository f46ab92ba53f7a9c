/*
 * Tests pick_with_shell against fakes that record every step in one shared Log, and tests
 * pick_folder_dialog against a missing or unreachable display. FakeApp runs each job on a fresh
 * thread and records that thread's id, so every window and chooser call can be checked for running
 * there. FakeWindow can fail every request, to show that failures are ignored and that the chooser
 * then gets no owner. The tests compare the exact sequence of recorded calls, so the order of
 * steps around the chooser is pinned down.
 */
#include "shell/folder_picker.h"

#include <stdlib.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/display.h"
#include "testing/scoped_env.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;

// calls holds every step in order; ui_thread is set by FakeApp each time it runs a job.
struct Log {
    std::vector<std::string> calls;
    std::thread::id ui_thread;
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }
};

class FakeWindow : public ShellWindow {
public:
    FakeWindow(Log& log, bool failing) : log_(log), failing_(failing) {}
    std::expected<void, std::string> show() override { return note("show"); }
    std::expected<void, std::string> unminimize() override { return note("unminimize"); }
    std::expected<void, std::string> set_always_on_top(bool on) override { return note(on ? "top on" : "top off"); }
    std::expected<void, std::string> set_focus() override { return note("focus"); }
    std::expected<void*, std::string> native_handle() override {
        note("handle");
        // With failing set, no handle is given, so the chooser must receive a null owner.
        if (failing_) return std::unexpected("no handle");
        // The window's own address serves as the native handle, so a test can compare the
        // chooser's owner with window.get().
        return static_cast<void*>(this);
    }

private:
    std::expected<void, std::string> note(std::string what) {
        // A call made on any thread other than the fake UI thread is logged with OFF-THREAD, which
        // makes the sequence checks fail.
        if (!log_.on_ui_thread()) what += " OFF-THREAD";
        log_.calls.push_back(std::move(what));
        if (failing_) return std::unexpected("window gone");
        return {};
    }
    Log& log_;
    bool failing_;
};

// Runs each job on a thread of its own, standing in for the shell's UI thread.
class FakeApp : public UiAppHandle {
public:
    FakeApp(Log& log, std::shared_ptr<ShellWindow> window, bool runs = true)
        : log_(log), window_(std::move(window)), runs_(runs) {}
    bool run_on_ui_thread(std::function<void()> job) override {
        if (!runs_) return false;
        // The thread is joined before returning, so the captured references stay valid and the
        // call blocks like the real one.
        std::thread ui([&] {
            log_.ui_thread = std::this_thread::get_id();
            job();
        });
        ui.join();
        return true;
    }
    bool has_window(const std::string& label) const override { return label == "main" && window_; }
    // Records each lookup, so the tests see that the window is fetched first, inside the job.
    std::shared_ptr<ShellWindow> window(const std::string& label) override {
        log_.calls.push_back("window " + std::string(label));
        return window_;
    }

private:
    Log& log_;
    std::shared_ptr<ShellWindow> window_;
    bool runs_;
};

FolderChooser recording_chooser(Log& log, void** owner_seen, std::optional<std::string> answer) {
    // owner_seen receives whatever owner the chooser was given, letting a test tell a real owner
    // from null.
    return [&log, owner_seen, answer](std::string_view title, void* owner) {
        *owner_seen = owner;
        log.calls.push_back("chooser " + std::string(title) + (log.on_ui_thread() ? "" : " OFF-THREAD"));
        return answer;
    };
}

TEST(PickWithShell, BringsTheWindowForwardAroundAnOwnedChooser) {
    Log log;
    auto window = std::make_shared<FakeWindow>(log, false);
    FakeApp app(log, window);
    void* owner = nullptr;
    auto chosen = pick_with_shell(app, "T", recording_chooser(log, &owner, "/home/u/docs"));
    EXPECT_EQ(chosen, "/home/u/docs");
    EXPECT_EQ(owner, window.get());
    EXPECT_THAT(log.calls, ElementsAre("window main", "show", "unminimize", "top on", "focus", "handle", "chooser T",
                                       "top off"));
}

TEST(PickWithShell, WindowFailuresAreIgnoredAndCancelGivesNothing) {
    Log log;
    FakeApp app(log, std::make_shared<FakeWindow>(log, true));
    // Seeded non-null, so the check below shows the chooser really received null rather than an
    // untouched value.
    void* owner = reinterpret_cast<void*>(1);
    auto chosen = pick_with_shell(app, "T", recording_chooser(log, &owner, std::nullopt));
    EXPECT_EQ(chosen, std::nullopt);
    EXPECT_EQ(owner, nullptr);
    EXPECT_THAT(log.calls, ElementsAre("window main", "show", "unminimize", "top on", "focus", "handle", "chooser T",
                                       "top off"));
}

TEST(PickWithShell, WithoutAMainWindowTheChooserRunsAlone) {
    Log log;
    FakeApp app(log, nullptr);
    void* owner = reinterpret_cast<void*>(1);
    EXPECT_EQ(pick_with_shell(app, "T", recording_chooser(log, &owner, "/x")), "/x");
    EXPECT_EQ(owner, nullptr);
    EXPECT_THAT(log.calls, ElementsAre("window main", "chooser T"));
}

TEST(PickWithShell, ChooserFailureStillTakesTheWindowOffTheTop) {
    Log log;
    FakeApp app(log, std::make_shared<FakeWindow>(log, false));
    auto chosen = pick_with_shell(app, "T", [](std::string_view, void*) -> std::optional<std::string> {
        throw std::runtime_error("chooser broke");
    });
    EXPECT_EQ(chosen, std::nullopt);
    // Even when the chooser throws, taking the window off the top is still the last step.
    EXPECT_EQ(log.calls.back(), "top off");

    Log idle;
    // A shell that refuses the job runs nothing, not even the window lookup, and the answer is
    // nothing.
    FakeApp ending(idle, nullptr, /*runs=*/false);
    void* owner = nullptr;
    EXPECT_EQ(pick_with_shell(ending, "T", recording_chooser(idle, &owner, "/x")), std::nullopt);
    EXPECT_TRUE(idle.calls.empty());
}

// That GTK is not even loaded then is seen from outside, in the program's mapped files
// (tests/test_lean_processes.py).
TEST(PickFolderDialog, HeadlessAnswersNothing) {
    // Both display variables are unset, so display_named is false and no window module is loaded.
    testing::ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(display_named());
    EXPECT_EQ(pick_folder_dialog("Choose"), std::nullopt);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(PickFolderDialog, UnreachableDisplayAnswersNothing) {
    testing::ScopedEnv display("DISPLAY", ":4242");  // no such server
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pick_folder_dialog("Choose"), std::nullopt);
    // The 20-second bound checks that an unreachable display is given up on rather than waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vantrel
